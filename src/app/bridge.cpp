/*
 * Receives the page's `bridge` invocations and routes each message by its channel.
 * bridge_invoke_handler filters by command and caller, fetches the tile cache and radio sender
 * from the shell's state, and checks that `channel` is a string and `msg` is present. It then
 * calls bridge, which hands tiles to a spawned task, radio commands to the radio sender and files
 * to files_branch. A message with an unknown channel or unusable fields is dropped, and the
 * invocation is still answered with null.
 */
#include "app/bridge.hpp"

#include "app/save_file.hpp"
#include "app/state_registry.hpp"
#include "tiles/tile_ops.hpp"

namespace pelliton {

namespace {

// The bridge serves only the program's own page: the main frame of window `main` showing
// the asset bundle's origin. Frames inside it, other windows and navigated-away documents
// get nothing.
bool from_own_page(const InvocationSource& source) {
  return source.window && source.window->label() == "main" && source.main_frame && source.origin == page_origin;
}

}  // namespace

InvokeAnswer bridge_reject(std::string error) { return {InvokeAnswer::Kind::Rejected, std::move(error)}; }

std::optional<std::string> coords_item(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::String) return std::nullopt;
  return value.text;
}

InvokeAnswer bridge_invoke_handler(ShellApp& app, const Invocation& invocation) {
  if (invocation.command != "bridge") return {InvokeAnswer::Kind::NotHandled, {}};

  // A missing window is checked first so that it gets its own message; from_own_page would also
  // refuse it.
  if (!invocation.source.window) return bridge_reject("the calling webview is not a window's own webview");
  if (!from_own_page(invocation.source)) {
    return bridge_reject("command bridge is not allowed from this page");
  }
  WindowHandle window = invocation.source.window;
  // Each piece of state is looked up on every call; if either is not managed, the call is rejected
  // before the arguments are read.
  auto cache = app.state().get<TileCacheRef>();
  if (!cache) return bridge_reject("state not managed for field `cache` on command `bridge`");
  auto radio = app.state().get<RadioCommandSender>();
  if (!radio) return bridge_reject("state not managed for field `radio` on command `bridge`");

  // Text that does not parse leaves `args` empty and is reported as a missing `channel`.
  const auto args = parse_json(invocation.args_json);
  const JsonValue* channel = args ? args->find("channel") : nullptr;
  if (!channel) return bridge_reject("command bridge missing required key channel");
  if (channel->kind != JsonValue::Kind::String) {
    return bridge_reject("invalid args `channel` for command `bridge`: expected a string");
  }
  const JsonValue* msg = args->find("msg");
  if (!msg) return bridge_reject("command bridge missing required key msg");

  bridge(app, std::move(window), std::move(*cache), std::move(*radio), channel->text, *msg);
  return {InvokeAnswer::Kind::Null, {}};
}

void bridge(ShellApp& app, WindowHandle window, TileCacheRef cache, RadioCommandSender radio,
            const std::string& channel, const JsonValue& msg) {
  // Each known channel name is five bytes long, so any other length is dropped before the string
  // comparisons.
  if (channel.size() != 5) return;
  if (channel == "tiles") {
    // Missing fields are not errors here: `op` and `base` become empty and `reqId` becomes 0, and
    // the tile task receives them as they are.
    std::string op = read_text(msg, "op").value_or("");
    const int64_t req_id = read_int(msg, "reqId");
    std::string base = read_text(msg, "base").value_or("");
    std::vector<std::string> coords;
    if (const JsonValue* list = msg.find("coords"); list && list->kind == JsonValue::Kind::Array) {
      for (const auto& item : list->items) {
        // Elements that are not strings are skipped, so ["1/2", 3] gives one coordinate.
        if (auto text = coords_item(item)) coords.push_back(std::move(*text));
      }
    }
    // The spawned task is not awaited, and its answer reaches the page only through the window it
    // holds.
    Runtime& rt = app.runtime();
    (void)spawn(rt.executor(), tile_op_task(rt, std::move(window), std::move(cache), std::move(op), req_id,
                                            std::move(base), std::move(coords)));
  } else if (channel == "radio") {
    const auto op = read_text(msg, "op");
    // A radio message without a string `op`, or with an unknown one, sends nothing.
    if (!op) return;
    if (*op == "send") {
      // A missing or non-Base64 `frame` sends nothing, and the result of send is discarded.
      if (auto frame = read_base64(msg, "frame")) (void)radio.send(RadioOp::send(std::move(*frame)));
    } else if (*op == "connect") {
      (void)radio.send(RadioOp::connect());
    } else if (*op == "disconnect") {
      (void)radio.send(RadioOp::disconnect());
    }
  } else if (channel == "files") {
    files_branch(app, std::move(window), msg);
  }
}

}  // namespace pelliton
