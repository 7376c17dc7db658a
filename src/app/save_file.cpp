#include "app/save_file.hpp"

#include "app/utf8.hpp"
#include "common/base64.hpp"
#include "common/json_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pelliton {

namespace {

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A file: URL of this machine as a local path: the host empty or "localhost", the path
// percent-decoded, query and fragment ignored. Nothing for anything else.
std::optional<std::string> file_url_path(std::string_view url) {
  std::string_view rest = url.substr(5);  // after "file:"
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// The dialog's choice as a local path: a path taken as it stands, a file: URL converted.
std::optional<std::string> local_path(const std::string& chosen) {
  if (chosen.rfind("file:", 0) == 0) return file_url_path(chosen);
  if (chosen.empty() || chosen.front() != '/' || chosen.find('\0') != std::string::npos) return std::nullopt;
  return chosen;
}

// Creates or truncates the file and writes every byte; synced before it counts as saved.
// The errno value of the first failure.
std::optional<int> write_whole_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return errno;
  return std::nullopt;
}

}  // namespace

std::string clean_file_name(const std::optional<std::string>& name) {
  std::string out = name.value_or("Pelliton.pdf");
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':') c = '-';
  }
  return out;
}

bool has_pdf_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  // No character outside ASCII has a full Unicode lower-case mapping that holds 'p', 'd'
  // or 'f' (the only ones mapping into ASCII at all are U+0130 and U+212A, to "i" + U+0307
  // and "k"), so the fully lower-cased extension is "pdf" exactly when an ASCII
  // case-insensitive comparison says so.
  if (ext.size() != 3) return false;
  constexpr std::string_view pdf = "pdf";
  for (size_t i = 0; i < 3; ++i) {
    const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
    if (c != pdf[i]) return false;
  }
  return true;
}

SaveDialogSettings add_pdf_filter(SaveDialogSettings settings) {
  settings.filters.push_back(FileFilter{"PDF", {"pdf"}});
  return settings;
}

SaveOutcome file_save_result(const std::optional<std::string>& chosen, const std::vector<uint8_t>& bytes) {
  const auto path = chosen ? local_path(*chosen) : std::nullopt;
  if (!path) return {false, "Not saved."};
  if (const auto err = write_whole_file(*path, bytes)) return {false, "Couldn't save: " + os_error_text(*err)};
  return {true, utf8_lossy(*path)};
}

std::string file_event_script(int64_t req_id, const SaveOutcome& outcome) {
  return "window.__fileEvent&&window.__fileEvent(" + std::to_string(req_id) + "," +
         (outcome.ok ? "true" : "false") + "," + json_string_value(outcome.info) + ")";
}

void files_branch(ShellApp& app, WindowHandle window, const JsonValue& msg) {
  const int64_t req_id = read_int(msg, "reqId");
  std::string name = clean_file_name(read_text(msg, "name"));
  auto bytes = read_base64(msg, "data");
  if (!bytes) {
    window->eval("window.__fileEvent&&window.__fileEvent(" + std::to_string(req_id) + ",false,'Nothing to save.')");
    return;
  }
  const bool pdf = has_pdf_extension(name);
  SaveDialogSettings settings{std::move(name), window, {}};
  if (pdf) settings = add_pdf_filter(std::move(settings));
  // Runs on the dialog's own thread: the write may take its time there.
  auto done = [window, bytes = std::move(*bytes), req_id](std::optional<std::string> chosen) {
    window->eval(file_event_script(req_id, file_save_result(chosen, bytes)));
  };
  (void)app.save_dialog(std::move(settings), std::move(done));
}

}  // namespace pelliton
