/*
 * Serves vytile requests: a runtime task awaits serve_tile on the shared tile cache and hands the
 * response to the responder.
 */
#include "app/vytile.hpp"

#include "app/state_registry.hpp"

#include <exception>

namespace pelliton {

namespace {

// Parameters by value: the task outlives the handler's call.
awaitable<void> serve_and_respond(TileCacheRef cache, std::string path, SchemeResponder respond) {
  SchemeResponse response = co_await serve_tile(std::move(cache), std::move(path));
  respond(std::move(response));
}

}  // namespace

void vytile_protocol_handler(ShellApp& app, std::string path, SchemeResponder respond) {
  auto cache = app.state().get<TileCacheRef>();
  // A missing registration and a registered null cache both get not-found at once.
  if (!cache || !*cache) {
    respond(tile_not_found_response());
    return;
  }
  (void)spawn(app.runtime().executor(), serve_and_respond(std::move(*cache), std::move(path), std::move(respond)));
}

}  // namespace pelliton
