#pragma once
// Saving a file the page produced: the `files` channel asks the user for a place in the
// save dialog, writes the bytes there on the dialog's own thread and reports the outcome
// through window.__fileEvent in the page that asked.
#include "app/message_fields.hpp"
#include "app/shell.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelliton {

// The files branch of the bridge, on the main thread; never waits for the dialog.
void files_branch(ShellApp& app, WindowHandle window, const JsonValue& msg);

// '/', '\' and ':' each become '-'; the suggested name is "Pelliton.pdf" when `name` is not
// a string.
std::string clean_file_name(const std::optional<std::string>& name);

// Whether the part after the last '.' (or the whole name without one), lower-cased with the
// full Unicode case mapping, is "pdf".
bool has_pdf_extension(std::string_view name);

SaveDialogSettings add_pdf_filter(SaveDialogSettings settings);

struct SaveOutcome {
  bool ok = false;
  std::string info;
};

// What the dialog's callback does with the user's choice: writes `bytes` to the chosen
// path (a local path or a file: URL) and says how it went.
SaveOutcome file_save_result(const std::optional<std::string>& chosen, const std::vector<uint8_t>& bytes);

// "window.__fileEvent&&window.__fileEvent(<reqId>,<ok>,<info as JSON string>)".
std::string file_event_script(int64_t req_id, const SaveOutcome& outcome);

}  // namespace pelliton
