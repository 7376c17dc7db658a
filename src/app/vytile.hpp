#pragma once
// The `vytile` scheme's handler: serves each request with serve_tile on the runtime and
// answers through the responder, which the shell finishes on the main thread.
#include "app/shell.hpp"

#include <string>

namespace pelliton {

// Called by the shell on the main thread; returns at once.
void vytile_protocol_handler(ShellApp& app, std::string path, SchemeResponder respond);

}  // namespace pelliton
