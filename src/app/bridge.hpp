#pragma once
// The page's one command, `bridge`: its arguments `channel` and `msg` carry what the page
// posted on a channel of window.webkit.messageHandlers. The body hands the work on (tiles
// to a task on the runtime, radio as a RadioOp on the command channel, files to the save
// dialog) and the invocation is answered with null at once; results come back only as page
// callbacks.
#include "app/message_fields.hpp"
#include "app/shell.hpp"
#include "radio/radio_types.hpp"
#include "tiles/tile_cache.hpp"

#include <string>

namespace pelliton {

// The shell's one handler of page commands. Answers only "bridge"; everything else is not
// handled. Invocations from anything but the main frame of window `main` showing the
// page's own origin are rejected.
InvokeAnswer bridge_invoke_handler(ShellApp& app, const Invocation& invocation);

// The command body. Keeps nothing; never waits.
void bridge(ShellApp& app, WindowHandle window, TileCacheRef cache, RadioCommandSender radio,
            const std::string& channel, const JsonValue& msg);

// A `coords` element: the text of a string, nothing for any other value.
std::optional<std::string> coords_item(const JsonValue& value);

// The rejection of an invocation whose arguments could not be extracted.
InvokeAnswer bridge_reject(std::string error);

}  // namespace pelliton
