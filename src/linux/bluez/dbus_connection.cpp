#include "linux/bluez/dbus_connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace pelliton::dbus {

namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "dbus"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::no_bus: return "no system bus";
      case Errc::bus_lost: return "the bus connection ended";
      case Errc::no_service: return "the service is not on the bus";
      case Errc::service_lost: return "the service left the bus before replying";
      case Errc::no_object: return "no such object";
      case Errc::timed_out: return "no reply in time";
      case Errc::not_connected: return "not connected";
      case Errc::already_connected: return "already connected";
      case Errc::in_progress: return "in progress";
      case Errc::not_permitted: return "not permitted";
      case Errc::bad_reply: return "unexpected reply";
      case Errc::failed: return "failed";
    }
    return "unknown";
  }
};

}  // namespace

const std::error_category& error_category() {
  static const Category c;
  return c;
}

std::error_code error_from_dbus(std::string_view name, std::string_view message) {
  struct Entry {
    std::string_view name;
    Errc code;
  };
  static constexpr Entry table[] = {
      {"org.freedesktop.DBus.Error.ServiceUnknown", Errc::no_service},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", Errc::no_service},
      {"org.freedesktop.DBus.Error.UnknownObject", Errc::no_object},
      {"org.freedesktop.DBus.Error.UnknownInterface", Errc::no_object},
      {"org.freedesktop.DBus.Error.UnknownMethod", Errc::no_object},
      {"org.freedesktop.DBus.Error.UnknownProperty", Errc::no_object},
      {"org.bluez.Error.DoesNotExist", Errc::no_object},
      {"org.freedesktop.DBus.Error.Timeout", Errc::timed_out},
      {"org.freedesktop.DBus.Error.TimedOut", Errc::timed_out},
      {"org.freedesktop.DBus.Error.Disconnected", Errc::bus_lost},
      {"org.bluez.Error.NotConnected", Errc::not_connected},
      {"org.bluez.Error.AlreadyConnected", Errc::already_connected},
      {"org.bluez.Error.InProgress", Errc::in_progress},
      {"org.bluez.Error.NotPermitted", Errc::not_permitted},
      {"org.bluez.Error.NotAuthorized", Errc::not_permitted},
      {"org.bluez.Error.NotSupported", Errc::not_permitted},
      {"org.freedesktop.DBus.Error.AccessDenied", Errc::not_permitted},
      {"org.freedesktop.DBus.Error.InvalidArgs", Errc::bad_reply},
  };
  if (name == "org.freedesktop.DBus.Error.NoReply") {
    // sd-bus: "Method call timed out" / "Connection terminated"; dbus-daemon: "Message
    // recipient disconnected from message bus without replying". Any other NoReply (the
    // daemon's own reply time limit) is a time-out.
    if (message.find("erminated") != std::string_view::npos) return make_error_code(Errc::bus_lost);
    if (message.find("disconnected") != std::string_view::npos) return make_error_code(Errc::service_lost);
    return make_error_code(Errc::timed_out);
  }
  for (const auto& e : table)
    if (e.name == name) return make_error_code(e.code);
  return make_error_code(Errc::failed);
}

Value to_value(const sdbus::Variant& v) {
  const std::string t = v.peekValueType();
  if (t == "b") return v.get<bool>();
  if (t == "s") return v.get<std::string>();
  if (t == "o") return std::string(v.get<sdbus::ObjectPath>());
  if (t == "as") return v.get<std::vector<std::string>>();
  if (t == "ay") return v.get<std::vector<uint8_t>>();
  if (t == "ao") {
    std::vector<std::string> out;
    for (auto& p : v.get<std::vector<sdbus::ObjectPath>>()) out.emplace_back(p);
    return out;
  }
  if (t == "y") return int64_t{v.get<uint8_t>()};
  if (t == "n") return int64_t{v.get<int16_t>()};
  if (t == "q") return int64_t{v.get<uint16_t>()};
  if (t == "i") return int64_t{v.get<int32_t>()};
  if (t == "u") return int64_t{v.get<uint32_t>()};
  if (t == "x") return int64_t{v.get<int64_t>()};
  return std::monostate{};
}

Properties to_properties(const std::map<std::string, sdbus::Variant>& in) {
  Properties out;
  for (const auto& [k, v] : in) out.emplace(k, to_value(v));
  return out;
}

struct Connection::Impl {
  explicit Impl(std::string s) : service(std::move(s)) {}
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  const std::string service;
  int wake_fd = -1;
  std::thread thread;

  // Guarded by m: the job queue, and whether the bus thread still takes jobs.
  std::mutex m;
  std::deque<std::pair<std::string, Job>> jobs;
  bool accepting = true;
  bool stop = false;

  // Guarded by sm: subscribers; `alive` flips under it too, so that a subscriber either
  // joins before the final BusLost or is refused.
  std::mutex sm;
  std::map<uint64_t, std::shared_ptr<Handler>> handlers;
  uint64_t next_id = 0;
  std::atomic<bool> alive{true};
  // Set once the first exchange with the bus is over; until then the thread may sit in the
  // hand-shake, which has no limit of its own, long after the open gave up on it.
  std::atomic<bool> opened{false};

  // Bus thread only. A proxy per object path with calls pending on it, dropped once none
  // is: dropping one with a call pending would drop that call's answer.
  struct ProxyEntry {
    std::unique_ptr<sdbus::IProxy> proxy;
    std::vector<sdbus::PendingAsyncCall> calls;
  };
  std::unique_ptr<sdbus::IConnection> bus;
  std::map<std::string, ProxyEntry> proxies;
  std::atomic<size_t> proxy_count{0};  // proxies.size(), for any thread

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void run_job(const std::string& path, Job& job) {
    ProxyEntry* entry = nullptr;
    // No path: a job about the connection itself, which needs no proxy.
    if (!path.empty()) {
      try {
        auto& e = proxies[path];
        if (!e.proxy) e.proxy = sdbus::createProxy(*bus, service, path);
        entry = &e;
      } catch (...) {
      }
    }
    sdbus::PendingAsyncCall call;
    try {
      call = job(entry ? entry->proxy.get() : nullptr);
    } catch (...) {
    }
    if (entry && call.isPending()) entry->calls.push_back(std::move(call));
    proxy_count = proxies.size();
  }

  // Drops the proxies whose calls have all been answered (or timed out).
  void drop_idle_proxies() {
    for (auto it = proxies.begin(); it != proxies.end();) {
      std::erase_if(it->second.calls, [](const sdbus::PendingAsyncCall& c) { return !c.isPending(); });
      it = it->second.calls.empty() ? proxies.erase(it) : std::next(it);
    }
    proxy_count = proxies.size();
  }

  void dispatch(const Signal& s) {
    const auto current = [this] {
      std::lock_guard lk(sm);
      return std::vector<std::pair<uint64_t, std::shared_ptr<Handler>>>(handlers.begin(), handlers.end());
    }();
    std::vector<std::shared_ptr<Handler>> ended;
    for (auto& [id, h] : current) {
      bool keep = false;
      try {
        keep = (*h)(s);
      } catch (...) {
      }
      if (!keep) {
        std::lock_guard lk(sm);
        if (auto it = handlers.find(id); it != handlers.end()) {
          ended.push_back(std::move(it->second));
          handlers.erase(it);
        }
      }
    }
    // `ended` and `current` release the handlers (and what they own) here, outside the lock.
  }

  void on_message(sdbus::Message& msg) {
    Signal s;
    try {
      const std::string iface = msg.getInterfaceName();
      const std::string member = msg.getMemberName();
      if (iface == "org.freedesktop.DBus.ObjectManager" && member == "InterfacesAdded") {
        sdbus::ObjectPath path;
        std::map<std::string, std::map<std::string, sdbus::Variant>> ifaces;
        msg >> path >> ifaces;
        s.kind = Signal::Kind::InterfacesAdded;
        s.path = path;
        for (auto& [name, props] : ifaces) s.added.emplace(name, to_properties(props));
      } else if (iface == "org.freedesktop.DBus.ObjectManager" && member == "InterfacesRemoved") {
        sdbus::ObjectPath path;
        msg >> path >> s.removed;
        s.kind = Signal::Kind::InterfacesRemoved;
        s.path = path;
      } else if (iface == "org.freedesktop.DBus.Properties" && member == "PropertiesChanged") {
        std::map<std::string, sdbus::Variant> changed;
        std::vector<std::string> invalidated;
        msg >> s.interface >> changed >> invalidated;
        s.kind = Signal::Kind::PropertiesChanged;
        s.path = msg.getPath();
        s.changed = to_properties(changed);
      } else {
        return;
      }
    } catch (...) {
      return;  // a signal of another shape than the interface says: not ours to report
    }
    dispatch(s);
  }

  void on_owner_changed(sdbus::Message& msg) {
    std::string name, old_owner, new_owner;
    try {
      msg >> name >> old_owner >> new_owner;
    } catch (...) {
      return;
    }
    if (name != service || !new_owner.empty()) return;
    Signal lost;
    lost.kind = Signal::Kind::ServiceLost;
    dispatch(lost);
  }

  // The bus thread's loop: jobs, then sd-bus processing, then a poll on the bus and the
  // wake-up descriptor with sd-bus's next deadline (the earliest call time limit).
  void run_loop() {
    for (;;) {
      std::deque<std::pair<std::string, Job>> batch;
      {
        std::lock_guard lk(m);
        if (stop) return;
        batch.swap(jobs);
      }
      for (auto& [path, job] : batch) run_job(path, job);
      batch.clear();
      try {
        while (bus->processPendingRequest()) {
        }
      } catch (...) {
        return;  // the connection ended
      }
      drop_idle_proxies();
      sdbus::IConnection::PollData pd{};
      try {
        pd = bus->getEventLoopPollData();
      } catch (...) {
        return;
      }
      pollfd fds[2] = {{pd.fd, pd.events, 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, 2, pd.getPollTimeout());
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
      }
    }
  }

  void finish() {
    std::deque<std::pair<std::string, Job>> rest;
    {
      std::lock_guard lk(m);
      accepting = false;
      rest.swap(jobs);
    }
    for (auto& [path, job] : rest) {
      try {
        (void)job(nullptr);
      } catch (...) {
      }
    }
    {
      std::lock_guard lk(sm);
      alive = false;
    }
    Signal lost;
    lost.kind = Signal::Kind::BusLost;
    dispatch(lost);
    decltype(handlers) left;
    {
      std::lock_guard lk(sm);
      left.swap(handlers);
    }
    left.clear();
    // Dropping the proxies drops their pending calls' handlers: their callers hear bus_lost.
    proxies.clear();
    proxy_count = 0;
    bus.reset();
  }

  static void main(std::shared_ptr<Impl> self, Sender<std::error_code> report, uint64_t limit_usec) {
    std::error_code err;
    try {
      // The hand-shake: sd-bus offers no limit for it; open_system's own wait bounds it.
      self->bus = sdbus::createSystemBusConnection();
      // Bounds the synchronous AddMatch calls below, and every call without a limit of its own.
      self->bus->setMethodCallTimeout(limit_usec);
      Impl* raw = self.get();  // the connection, and so the match, die on this thread first
      self->bus->addMatch("type='signal',sender='" + self->service + "'",
                          [raw](sdbus::Message& msg) { raw->on_message(msg); }, sdbus::floating_slot);
      // A service that crashes says nothing about its objects; only the bus tells it is gone.
      self->bus->addMatch("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                          "member='NameOwnerChanged',arg0='" + self->service + "'",
                          [raw](sdbus::Message& msg) { raw->on_owner_changed(msg); }, sdbus::floating_slot);
    } catch (const sdbus::Error& e) {
      err = e.getName() == "org.freedesktop.DBus.Error.NoReply" || e.getName() == "org.freedesktop.DBus.Error.Timeout"
                ? make_error_code(Errc::timed_out)
                : make_error_code(Errc::no_bus);
    } catch (...) {
      err = make_error_code(Errc::no_bus);
    }
    self->opened = true;
    (void)report.send(err);
    report.reset();
    if (!err) self->run_loop();
    self->finish();
  }
};

awaitable<BleResult<std::shared_ptr<Connection>>> Connection::open_system(std::string service,
                                                                          std::chrono::milliseconds limit) {
  auto impl = std::make_shared<Impl>(std::move(service));
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) co_return BleResult<std::shared_ptr<Connection>>{make_error_code(Errc::failed), {}};
  auto channel = make_unbounded_channel<std::error_code>();
  Receiver<std::error_code> rx = std::move(channel.second);
  const auto usec = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  try {
    impl->thread = std::thread(&Impl::main, impl, std::move(channel.first), usec);
  } catch (...) {
    co_return BleResult<std::shared_ptr<Connection>>{make_error_code(Errc::failed), {}};
  }
  // From here the Connection owns the thread: its destructor stops and joins it, or lets it
  // go while it still sits in a hand-shake that the limit below gave up on.
  auto conn = std::make_shared<Connection>(impl);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (rx.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return BleResult<std::shared_ptr<Connection>>{make_error_code(Errc::timed_out), {}};
  const auto& opened = std::get<0>(first);
  const std::error_code err = opened ? *opened : make_error_code(Errc::no_bus);
  if (err) co_return BleResult<std::shared_ptr<Connection>>{err, {}};
  co_return BleResult<std::shared_ptr<Connection>>{{}, std::move(conn)};
}

Connection::~Connection() {
  {
    std::lock_guard lk(impl_->m);
    impl_->stop = true;
  }
  impl_->wake();
  if (!impl_->thread.joinable()) return;
  // The last owner may let go from a handler on the bus thread itself, or while the thread
  // still waits for a bus that does not answer (the open's limit, or a caller's, gave up);
  // neither may hold up this thread, and the bus thread ends on its own, holding the state
  // it needs.
  if (impl_->thread.get_id() == std::this_thread::get_id() || !impl_->opened)
    impl_->thread.detach();
  else
    impl_->thread.join();
}

bool Connection::alive() const { return impl_->alive; }

const std::string& Connection::service() const { return impl_->service; }

void Connection::post(std::string path, Job job) {
  {
    std::lock_guard lk(impl_->m);
    if (impl_->accepting) {
      impl_->jobs.emplace_back(std::move(path), std::move(job));
      impl_->wake();
      return;
    }
  }
  (void)job(nullptr);
}

awaitable<Connection::Held> Connection::held() {
  auto channel = make_unbounded_channel<Held>();
  Sender<Held> tx = std::move(channel.first);
  Receiver<Held> rx = std::move(channel.second);
  auto impl = impl_;
  post({}, [tx, impl](sdbus::IProxy*) -> sdbus::PendingAsyncCall {
    Held h;
    h.proxies = impl->proxy_count;
    {
      std::lock_guard lk(impl->sm);
      h.subscriptions = impl->handlers.size();
    }
    (void)tx.send(h);
    return {};
  });
  tx.reset();
  auto got = co_await rx.async_receive(asio::use_awaitable);
  co_return got.value_or(Held{});
}

uint64_t Connection::subscribe(Handler handler) {
  auto h = std::make_shared<Handler>(std::move(handler));
  std::unique_lock lk(impl_->sm);
  if (!impl_->alive) {
    lk.unlock();
    h.reset();
    return 0;
  }
  const uint64_t id = ++impl_->next_id;
  impl_->handlers.emplace(id, std::move(h));
  return id;
}

void Connection::unsubscribe(uint64_t id) {
  std::shared_ptr<Handler> gone;
  std::lock_guard lk(impl_->sm);
  if (auto it = impl_->handlers.find(id); it != impl_->handlers.end()) {
    gone = std::move(it->second);
    impl_->handlers.erase(it);
  }
}

}  // namespace pelliton::dbus
