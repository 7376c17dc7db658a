#include "radio/controller.hpp"

#include "common/base64.hpp"
#include "common/data_file.hpp"
#include "radio/ble_setup.hpp"
#include "radio/link_finder.hpp"
#include "radio/transmission.hpp"

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

namespace pelliton {

namespace {

using FinderResults = Receiver<FinderResult>;

// The window as a link search sees it. Aborting the search closes it, so that a status the
// search was about to send when the page disconnected never follows "Radio off.".
class SearchWindow final : public PageWindow {
 public:
  explicit SearchWindow(WindowHandle window) : window_(std::move(window)) {}
  const std::string& label() const override { return window_->label(); }
  void eval(std::string script) override {
    std::lock_guard lk(m_);
    if (open_) window_->eval(std::move(script));
  }
  void close() {
    std::lock_guard lk(m_);
    open_ = false;
  }

 private:
  const WindowHandle window_;
  std::mutex m_;
  bool open_ = true;  // guarded by m_
};

// The wait sources, numbered as they are polled.
enum Source { kCommands = 0, kFinder, kLinkEvents, kAdapterEvents, kRetryTimer, kPacingTimer, kSourceCount };

// What one source gave. `ended`: the channel closed, the finder stopped without a result,
// the event stream ended.
struct Output {
  int source = -1;
  bool ended = false;
  std::optional<RadioOp> command;
  std::optional<FinderResult> found;
  std::optional<RadioLinkEvent> link_event;
  std::optional<BleAdapterEvent> adapter_event;
};

// The controller's fields. Only the controller's strand touches them: its body and the
// source waits it starts for one cycle.
struct Controller {
  WindowHandle window;
  std::filesystem::path last_path;
  RadioCommandReceiver commands;
  RadioFacilities facilities;
  MonoClock now_fn;

  bool wanted = false;
  BleAdapterRef adapter;
  std::optional<std::string> adapter_error;
  std::optional<BleAdapterEventStream> adapter_events;
  std::optional<RadioLink> link;
  std::optional<JoinHandle<void>> finder;
  std::optional<FinderResults> finder_results;  // present exactly while a finder runs
  std::shared_ptr<SearchWindow> finder_window;
  std::optional<MonoTime> retry_at;
  std::set<BleAddress> rejected;
  TxQueue tx_queue;
  std::optional<MonoTime> tx_next_at;

  // Outputs that a source gave while its wait was being cancelled, and commands taken while
  // a frame was being sent; handled before anything else of that source, in their order.
  // Dropped with the link, finder or stream they came from.
  std::array<std::deque<Output>, kSourceCount> stash;

  std::minstd_rand random{std::random_device{}()};
};
using ControllerRef = std::shared_ptr<Controller>;

bool enabled(const Controller& c, int source) {
  switch (source) {
    case kCommands: return true;
    case kFinder: return c.finder_results.has_value();
    case kLinkEvents: return c.link.has_value();
    case kAdapterEvents: return c.adapter_events.has_value();
    case kRetryTimer: return c.retry_at.has_value();
    case kPacingTimer: return c.tx_next_at.has_value();
    default: return false;
  }
}

// Without waiting: the source's output when it has one ready. A closed channel is only
// noticed by waiting on it.
std::optional<Output> poll(Controller& c, int source) {
  Output out;
  out.source = source;
  switch (source) {
    case kCommands:
      if ((out.command = c.commands.try_receive())) return out;
      break;
    case kFinder:
      if ((out.found = c.finder_results->try_receive())) return out;
      break;
    case kLinkEvents:
      if ((out.link_event = c.link->events.try_receive())) return out;
      break;
    case kAdapterEvents:
      if ((out.adapter_event = c.adapter_events->try_receive())) return out;
      break;
    case kRetryTimer:
      if (c.facilities.clock->now() >= *c.retry_at) return out;
      break;
    case kPacingTimer:
      if (c.facilities.clock->now() >= *c.tx_next_at) return out;
      break;
  }
  return std::nullopt;
}

awaitable<void> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

// Waits on one source; a source left out waits until the wait is cancelled.
awaitable<Output> wait_source(ControllerRef c, int source) {
  Output out;
  out.source = source;
  if (!enabled(*c, source)) {
    co_await never();
    co_return out;
  }
  switch (source) {
    case kCommands:
      out.command = co_await c->commands.receive();
      out.ended = !out.command;
      break;
    case kFinder:
      out.found = co_await c->finder_results->receive();
      out.ended = !out.found;
      break;
    case kLinkEvents:
      out.link_event = co_await c->link->events.receive();
      out.ended = !out.link_event;
      break;
    case kAdapterEvents:
      out.adapter_event = co_await c->adapter_events->receive();
      out.ended = !out.adapter_event;
      break;
    case kRetryTimer:
      co_await c->facilities.clock->sleep_until(*c->retry_at);
      break;
    case kPacingTimer:
      co_await c->facilities.clock->sleep_until(*c->tx_next_at);
      break;
  }
  co_return out;
}

// The first output of the sources that hold, polled in cyclic order from a random start.
awaitable<Output> wait_any(ControllerRef c) {
  const int start = static_cast<int>(std::uniform_int_distribution<int>(0, kSourceCount - 1)(c->random));
  for (int i = 0; i < kSourceCount; ++i) {
    const int s = (start + i) % kSourceCount;
    if (!enabled(*c, s)) continue;
    if (!c->stash[s].empty()) {
      Output out = std::move(c->stash[s].front());
      c->stash[s].pop_front();
      co_return out;
    }
    if (auto out = poll(*c, s)) co_return std::move(*out);
  }
  // Nothing ready: wait on all of them; the first to finish wins and the others are
  // cancelled. A channel may still hand a value to a wait being cancelled; such a value is
  // taken too, and handled before anything else in the next cycles.
  using asio::experimental::deferred;
  auto ex = co_await asio::this_coro::executor;
  auto slot = [&](int i) { return asio::co_spawn(ex, wait_source(c, (start + i) % kSourceCount), deferred); };
  auto [order, e0, o0, e1, o1, e2, o2, e3, o3, e4, o4, e5, o5] =
      co_await asio::experimental::make_parallel_group(slot(0), slot(1), slot(2), slot(3), slot(4), slot(5))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::array<std::exception_ptr, kSourceCount> errors{e0, e1, e2, e3, e4, e5};
  std::array<Output*, kSourceCount> outs{&o0, &o1, &o2, &o3, &o4, &o5};
  const size_t first = order[0];
  if (errors[first]) std::rethrow_exception(errors[first]);
  for (size_t i = 1; i < kSourceCount; ++i) {
    const size_t k = order[i];
    const int source = (start + static_cast<int>(k)) % kSourceCount;
    // Timers need no keeping: they are made afresh from the stored times.
    if (!errors[k] && source < kRetryTimer) c->stash[source].push_back(std::move(*outs[k]));
  }
  co_return std::move(*outs[first]);
}

}  // namespace

awaitable<AdapterLookup> find_bluetooth_adapter(std::shared_ptr<BleCentral> central, RadioClockRef clock) {
  if (!central) co_return AdapterLookup{AdapterLookup::Outcome::Failed, {}};
  const MonoTime deadline = clock->now() + kAdapterLookupLimit;
  std::optional<BleResult<std::vector<BleAdapterRef>>> listed = deadline_result(
      co_await until_deadline(clock, deadline, central->adapters(), co_await asio::this_coro::executor));
  if (!listed) co_return AdapterLookup{AdapterLookup::Outcome::TimedOut, {}};
  if (!listed->ok()) co_return AdapterLookup{AdapterLookup::Outcome::Failed, {}};
  co_return AdapterLookup{AdapterLookup::Outcome::Listed, std::move(listed->value)};
}

namespace {

awaitable<void> run_finder(FinderInputs inputs, RadioFacilities facilities, Sender<FinderResult> result) {
  FinderResult found = co_await radio_link_finder(std::move(inputs), std::move(facilities));
  // A controller that no longer listens hands the result back: a link is released here.
  (void)result.send(std::move(found));
}

// A failure only loses the hint for the next search.
void write_last(const std::filesystem::path& path, const std::string& id) { (void)replace_file(path, id); }

void status(Controller& c, bool connected, std::string_view text) { emit_radio_status(*c.window, connected, text); }

std::string connected_text(const RadioLink& link) { return "Radio connected: " + link.name + "."; }

void drop_link(Controller& c) {
  c.link.reset();
  c.stash[kLinkEvents].clear();
}

void drop_finder(Controller& c) {
  c.finder.reset();
  c.finder_window.reset();
  c.finder_results.reset();
  c.stash[kFinder].clear();
}

void radio_link_lost(Controller& c) {
  drop_link(c);
  c.tx_next_at.reset();
  if (c.wanted) status(c, false, kReconnectingText);
}

awaitable<void> search_start(ControllerRef c) {
  if (!c->adapter && !c->adapter_error) {
    status(*c, false, kStartingBluetoothText);
    AdapterLookup found = co_await find_bluetooth_adapter(c->facilities.central, c->facilities.clock);
    if (found.outcome == AdapterLookup::Outcome::TimedOut) {
      c->adapter_error = std::string(kBluetoothDidntStartText);
    } else if (found.adapters.empty()) {
      c->adapter_error = std::string(kNoAdapterText);
    } else {
      BleAdapterRef adapter = std::move(found.adapters.front());
      found.adapters.clear();
      BleResult<BleAdapterEventStream> events = co_await adapter->events();
      if (events.ok()) c->adapter_events.emplace(std::move(events.value));
      c->adapter = std::move(adapter);
    }
  }
  auto [sender, receiver] = make_unbounded_channel<FinderResult>();
  c->finder_window = std::make_shared<SearchWindow>(c->window);
  FinderInputs inputs{c->finder_window, c->last_path, c->adapter, c->adapter_error, c->rejected};
  c->finder_results.emplace(std::move(receiver));
  c->finder = spawn(c->facilities.executor, run_finder(std::move(inputs), c->facilities, std::move(sender)));
}

// Waits for the task to end, at most until the deadline; past it the task goes on unawaited.
awaitable<void> join_until(RadioClockRef clock, MonoTime deadline, JoinHandle<void> task) {
  auto ex = co_await asio::this_coro::executor;
  (void)deadline_result(co_await until_deadline(clock, deadline, task.join(), ex));
}

awaitable<void> stop_scan_of(BleAdapterRef adapter) { (void)co_await adapter->stop_scan(); }
awaitable<void> disconnect_peripheral(BlePeripheralRef peripheral) { (void)co_await peripheral->disconnect(); }

awaitable<void> disconnect(ControllerRef c) {
  c->wanted = false;
  c->retry_at.reset();
  c->tx_queue.clear();
  c->tx_next_at.reset();
  const RadioClockRef clock = c->facilities.clock;
  const MonoTime deadline = clock->now() + kDisconnectLimit;
  if (c->finder) {
    // The cancellation only reaches the search on its own strand, later: a step of it that is
    // already running could still send to the bus, e.g. start the scan again after the stop
    // below. So the stop waits until the search has ended. Only a port being opened can hold
    // it up, and no Bluetooth step follows that in an aborted search.
    JoinHandle<void> search = std::move(*c->finder);
    search.cancel();
    c->finder_window->close();
    drop_finder(*c);
    co_await join_until(clock, deadline, std::move(search));
  }
  // Each as a task of its own, so that it reaches the bus even when the wait is cut short.
  if (c->adapter) co_await join_until(clock, deadline, spawn(c->facilities.executor, stop_scan_of(c->adapter)));
  if (c->link) {
    RadioLink link = std::move(*c->link);
    drop_link(*c);
    if (const auto* ble = link.writer.ble())
      co_await join_until(clock, deadline, spawn(c->facilities.executor, disconnect_peripheral(ble->peripheral)));
  }
  status(*c, false, kRadioOffText);
}

bool disconnect_waiting(const Controller& c) {
  for (const Output& out : c.stash[kCommands])
    if (out.command && out.command->kind == RadioOp::Kind::Disconnect) return true;
  return false;
}

// Takes the page's commands while a frame is sent, keeping each for its turn, until a
// Disconnect comes.
awaitable<void> take_commands_until_disconnect(ControllerRef c) {
  for (;;) {
    Output out;
    out.source = kCommands;
    out.command = co_await c->commands.receive();
    out.ended = !out.command;
    const bool disconnect = out.command && out.command->kind == RadioOp::Kind::Disconnect;
    c->stash[kCommands].push_back(std::move(out));
    if (disconnect) co_return;
    if (c->stash[kCommands].back().ended) co_await never();
  }
}

// The send step. A write can wait on the radio for as long as the bus allows (seconds), and
// a Disconnect must not: one that comes meanwhile abandons the frame, which is dropped with
// the rest of the queue then. Other commands wait for their turn as usual.
awaitable<void> send_step(ControllerRef c) {
  if (c->tx_next_at || !c->link || c->tx_queue.empty() || disconnect_waiting(*c)) co_return;
  using asio::experimental::deferred;
  auto ex = co_await asio::this_coro::executor;
  auto [order, send_error, watch_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex,
                         send_next_frame(c->tx_queue, c->tx_next_at, c->link, *c->window, c->facilities.blocking,
                                         c->now_fn),
                         deferred),
          asio::co_spawn(ex, take_commands_until_disconnect(c), deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_error;
  if (order[0] == 0 && send_error) std::rethrow_exception(send_error);
}

awaitable<void> handle_found(ControllerRef c, FinderResult found) {
  if (auto* link = std::get_if<RadioLink>(&found)) {
    // Disconnections already queued happened before this link existed (a reconnect to the
    // same radio can be quicker than the controller's turn to read them); the new link's
    // own loss comes later, on its event channel if not here.
    c->stash[kAdapterEvents].clear();
    if (c->adapter_events)
      while (c->adapter_events->try_receive()) {
      }
    write_last(c->last_path, link->id);
    status(*c, true, connected_text(*link));
    drop_link(*c);
    c->link = std::move(*link);
    co_return;
  }
  const std::string text = std::get<std::string>(std::move(found));
  if (text.starts_with(kRejectPrefix)) {
    const std::string_view address = std::string_view(text).substr(kRejectPrefix.size());
    if (c->adapter) {
      BleResult<std::vector<BlePeripheralRef>> known = co_await c->adapter->peripherals();
      if (known.ok())
        for (const auto& p : known.value)
          if (p->address().text() == address) c->rejected.insert(p->address());
    }
    status(*c, false, kNotARadioText);
    co_return;
  }
  status(*c, false, text);
  c->retry_at = c->facilities.clock->now() + kRetryDelay;
}

// Handles one output; false once the command channel has closed.
awaitable<bool> handle(ControllerRef c, Output out) {
  switch (out.source) {
    case kCommands:
      if (out.ended) co_return false;
      switch (out.command->kind) {
        case RadioOp::Kind::Connect:
          c->wanted = true;
          c->adapter_error.reset();
          if (c->link) status(*c, true, connected_text(*c->link));
          break;
        case RadioOp::Kind::Disconnect:
          co_await disconnect(c);
          break;
        case RadioOp::Kind::Send:
          queue_frame(c->tx_queue, std::move(out.command->frame));
          break;
      }
      break;
    case kFinder:
      drop_finder(*c);
      if (out.found) co_await handle_found(c, std::move(*out.found));
      break;
    case kLinkEvents:
      if (out.ended || out.link_event->kind == RadioLinkEvent::Kind::Failed) {
        radio_link_lost(*c);
      } else if (out.link_event->kind == RadioLinkEvent::Kind::Data) {
        emit_radio_event(*c->window, "rx", Json{{"frame", base64_encode(out.link_event->frame)}});
      } else {
        status(*c, true, kRefusedText);
      }
      break;
    case kAdapterEvents:
      // An ended stream is let go: waiting on it again would wake the controller at once.
      if (out.ended) {
        c->adapter_events.reset();
        c->stash[kAdapterEvents].clear();
      } else if (out.adapter_event->kind == BleAdapterEvent::Kind::DeviceDisconnected && c->link &&
                 "ble:" + out.adapter_event->address.text() == c->link->id) {
        radio_link_lost(*c);
      }
      break;
    case kRetryTimer:
      c->retry_at.reset();
      break;
    case kPacingTimer:
      c->tx_next_at.reset();
      break;
  }
  co_return true;
}

awaitable<void> controller_body(ControllerRef c) {
  for (;;) {
    if (c->wanted && !c->link && !c->finder && !c->retry_at) co_await search_start(c);
    Output out = co_await wait_any(c);
    if (!co_await handle(c, std::move(out))) break;
    co_await send_step(c);
  }
  // The channel closed: everything goes, but a running finder is let go without being
  // cancelled (its link, should it make one, comes back to it and is released there).
  drop_finder(*c);
  drop_link(*c);
  c->adapter_events.reset();
  c->adapter.reset();
}

}  // namespace

awaitable<void> radio_task(WindowHandle window, std::filesystem::path last_path, RadioCommandReceiver commands,
                           RadioFacilities facilities) {
  auto c = std::make_shared<Controller>();
  c->window = std::move(window);
  c->last_path = std::move(last_path);
  c->commands = std::move(commands);
  c->now_fn = mono_clock_of(facilities.clock);
  c->facilities = std::move(facilities);
  // Everything of the controller runs on one strand, its source waits included.
  auto strand = asio::make_strand(c->facilities.executor);
  co_await asio::co_spawn(strand, controller_body(c), asio::use_awaitable);
}

}  // namespace pelliton
