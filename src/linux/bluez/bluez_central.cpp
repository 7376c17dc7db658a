/*
 * Implements the BLE central, adapter and peripheral interfaces over BlueZ's D-Bus objects.
 * BluezCentral keeps one system-bus connection, opens a new one when the stored one is found dead,
 * and lists adapters from the object manager's tree. Each BluezAdapter lists its devices from the
 * same tree and hands out one shared BluezPeripheral per object path for as long as some holder
 * keeps it alive. Event and notification streams come from a bus subscription whose handler feeds
 * an unbounded channel and returns false to end itself. A peripheral must have discovered its
 * services before subscribe or write can find a characteristic.
 */
#include "linux/bluez/bluez_central.hpp"

#include "linux/bluez/bluez_interfaces.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>

namespace pelliton {

namespace {

using dbus::Errc;
using dbus::Signal;

std::error_code error(Errc e) { return dbus::make_error_code(e); }

// True only for a strict descendant, because the path must go on past the parent with a '/':
// "/a/hci0" is not under itself, and "/a/hci01/x" is not under "/a/hci0" because the character
// after the prefix is '1'.
bool is_under(std::string_view path, std::string_view parent) {
  return path.size() > parent.size() && path.substr(0, parent.size()) == parent && path[parent.size()] == '/';
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Lowercases byte by byte; the cast to unsigned char keeps bytes above 0x7F out of tolower's
// undefined range. UUIDs are stored and compared in this form throughout.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ORs together the bit of every flag name found in the table, and unknown names add nothing;
// ["read", "reliable-write", "writable-auxiliaries"] gives kBleRead | kBleExtendedProperties,
// since the last two share a bit.
uint32_t properties_from_flags(const std::vector<std::string>& flags) {
  static const std::pair<std::string_view, uint32_t> table[] = {
      {"broadcast", kBleBroadcast},
      {"read", kBleRead},
      {"write-without-response", kBleWriteWithoutResponse},
      {"write", kBleWrite},
      {"notify", kBleNotify},
      {"indicate", kBleIndicate},
      {"authenticated-signed-writes", kBleAuthenticatedSignedWrites},
      {"extended-properties", kBleExtendedProperties},
      // BlueZ lists the extended properties' bits instead of the flag that announces them.
      {"reliable-write", kBleExtendedProperties},
      {"writable-auxiliaries", kBleExtendedProperties},
  };
  uint32_t out = 0;
  for (const auto& f : flags)
    for (const auto& [name, bit] : table)
      if (f == name) out |= bit;
  return out;
}

// Ends subscription `id` once `stream` is dropped, rather than when its handler next finds
// the reader gone: a stream dropped on a quiet device would keep its handler for good.
template <typename T>
void unsubscribe_on_close(Receiver<T>& stream, const dbus::ConnectionRef& conn, uint64_t id) {
  // The connection is held only weakly, so a stream kept after its connection is gone neither
  // keeps the connection alive nor touches it; the unsubscribe is then skipped.
  stream.on_close([weak = std::weak_ptr<dbus::Connection>(conn), id] {
    if (auto c = weak.lock()) c->unsubscribe(id);
  });
}

// Ends a subscription when the coroutine that made it leaves, however it leaves
// (including by cancellation), unless it was handed on.
class SubscriptionGuard {
 public:
  SubscriptionGuard(dbus::ConnectionRef conn, uint64_t id) : conn_(std::move(conn)), id_(id) {}
  ~SubscriptionGuard() {
    // Id 0 marks a released guard; callers return on a zero id before they build a guard, so a
    // guard that is still live never holds 0.
    if (id_) conn_->unsubscribe(id_);
  }
  SubscriptionGuard(const SubscriptionGuard&) = delete;
  SubscriptionGuard& operator=(const SubscriptionGuard&) = delete;
  // Hands the subscription on: the destructor then leaves it alone, and ending it becomes the job
  // of its new holder, such as a stream's on_close.
  void release() { id_ = 0; }

 private:
  dbus::ConnectionRef conn_;
  uint64_t id_;
};

// The discovered characteristics with their object paths; the notification handlers read
// it on the bus thread to name a value's characteristic.
struct GattIndex {
  std::mutex m;
  std::vector<std::pair<BleCharacteristic, std::string>> chars;

  // Both UUIDs must match, since the same characteristic UUID can sit under several services;
  // among exact duplicates the first stored wins.
  std::optional<std::string> path_of(const BleCharacteristic& c) {
    std::lock_guard lk(m);
    for (const auto& [known, path] : chars)
      if (known.uuid == c.uuid && known.service_uuid == c.service_uuid) return path;
    return std::nullopt;
  }
  // The reverse lookup used by the notification handlers: nothing when the path was not among the
  // characteristics found by the last discovery.
  std::optional<std::string> uuid_at(const std::string& path) {
    std::lock_guard lk(m);
    for (const auto& [known, p] : chars)
      if (p == path) return known.uuid;
    return std::nullopt;
  }
};

class BluezPeripheral : public BlePeripheral {
 public:
  BluezPeripheral(dbus::ConnectionRef conn, std::string adapter_path, std::string path, BleAddress address,
                  BluezLimits limits)
      : conn_(std::move(conn)),
        adapter_path_(std::move(adapter_path)),
        path_(std::move(path)),
        address_(address),
        limits_(limits) {}

  BleAddress address() const override { return address_; }

  // Reads all Device1 properties in one call. A missing Name leaves local_name as it is, and
  // service UUIDs are lowercased to match read_services.
  awaitable<BleResult<std::optional<BlePeripheralProperties>>> properties() override {
    auto client = props();
    auto r = co_await client.get_all(bluez::kDevice1);
    if (!r.ok()) co_return BleResult<std::optional<BlePeripheralProperties>>{r.error, std::nullopt};
    BlePeripheralProperties p;
    p.address = address_;
    if (auto* name = dbus::find<std::string>(r.value, "Name")) p.local_name = *name;
    if (auto* uuids = dbus::find<std::vector<std::string>>(r.value, "UUIDs"))
      for (const auto& u : *uuids) p.services.push_back(lower(u));
    co_return BleResult<std::optional<BlePeripheralProperties>>{{}, std::move(p)};
  }

  awaitable<BleResult<bool>> is_connected() override {
    auto client = props();
    auto r = co_await client.get(bluez::kDevice1, "Connected");
    if (!r.ok()) co_return BleResult<bool>{r.error, false};
    // A Connected property of any type other than bool counts as a bad reply, not as a
    // disconnection.
    if (auto* b = std::get_if<bool>(&r.value)) co_return BleResult<bool>{{}, *b};
    co_return BleResult<bool>{error(Errc::bad_reply), false};
  }

  awaitable<std::error_code> connect() override {
    auto dev = device();
    auto r = co_await dev.connect();
    // Already connected counts as success, so connect can be called again without harm.
    if (r.error == Errc::already_connected) co_return std::error_code{};
    co_return r.error;
  }

  awaitable<std::error_code> disconnect() override {
    auto dev = device();
    auto r = co_await dev.disconnect();
    // Not connected counts as success, so disconnecting a device that is already off is not an
    // error.
    if (r.error == Errc::not_connected) co_return std::error_code{};
    co_return r.error;
  }

  // BlueZ discovers the services on its own after connecting and says so through
  // ServicesResolved; discovery here waits for that (bounded), then reads the tree.
  awaitable<std::error_code> discover_services() override {
    auto resolved = co_await services_resolved();
    if (resolved) co_return resolved;
    co_return co_await read_services();
  }

  // Waits until BlueZ reports the services resolved, the device is lost, or the services_resolved
  // limit passes, whichever comes first. The signal handler and the timer only send into the
  // channel, and the first value received decides the result. The result is not_connected when the
  // device is not connected at the start.
  awaitable<std::error_code> services_resolved() {
    enum class Wake { resolved, lost, timeout };
    auto channel = make_unbounded_channel<Wake>();
    Sender<Wake> tx = std::move(channel.first);
    Receiver<Wake> rx = std::move(channel.second);
    // Subscribed before the first read, so that a change in between is not missed.
    const uint64_t id = conn_->subscribe(
        [tx, path = path_, adapter = adapter_path_](const Signal& s) -> bool {
          switch (s.kind) {
            // Losing BlueZ or the bus counts as losing the device; false ends this subscription,
            // since nothing more can come.
            case Signal::Kind::ServiceLost:
            case Signal::Kind::BusLost:
              (void)tx.send(Wake::lost);
              return false;
            case Signal::Kind::PropertiesChanged:
              // Only changes to this device's Device1 matter; signals for other devices or
              // interfaces keep the subscription.
              if (s.path != path || s.interface != bluez::kDevice1) return true;
              // Connected=false is checked first, so a single change that carries both
              // Connected=false and ServicesResolved=true counts as lost.
              if (auto* c = dbus::find<bool>(s.changed, "Connected"); c && !*c) {
                (void)tx.send(Wake::lost);
                return false;
              }
              if (auto* r = dbus::find<bool>(s.changed, "ServicesResolved"); r && *r) {
                (void)tx.send(Wake::resolved);
                return false;
              }
              return true;
            // The removal of the device object, or of its adapter, also means the device is lost.
            case Signal::Kind::InterfacesRemoved:
              if ((s.path == path && contains(s.removed, bluez::kDevice1)) ||
                  (s.path == adapter && contains(s.removed, bluez::kAdapter1))) {
                (void)tx.send(Wake::lost);
                return false;
              }
              return true;
            default:
              return true;
          }
        });
    // A zero id means the subscribe failed, and that is reported as a lost bus.
    if (id == 0) co_return error(Errc::bus_lost);
    // From here the guard ends the subscription on every return, including the one taken when the
    // wait below is cancelled.
    SubscriptionGuard guard(conn_, id);

    auto client = props();
    auto state = co_await client.get_all(bluez::kDevice1);
    if (!state.ok()) co_return state.error;
    auto* connected = dbus::find<bool>(state.value, "Connected");
    // A missing Connected property is treated the same as false.
    if (!connected || !*connected) co_return error(Errc::not_connected);
    auto* resolved = dbus::find<bool>(state.value, "ServicesResolved");
    if (!resolved || !*resolved) {
      // The timer lives in this frame, so returning early destroys it and cancels its wait; a
      // cancelled wait has ec set and sends nothing.
      asio::steady_timer timer(co_await asio::this_coro::executor, limits_.services_resolved);
      timer.async_wait([tx](std::error_code ec) {
        if (!ec) (void)tx.send(Wake::timeout);
      });
      auto woke = co_await rx.async_receive(asio::use_awaitable);
      // An empty receive, which would mean every sender is gone with nothing sent, is treated as
      // lost too.
      if (!woke || *woke == Wake::lost) co_return error(Errc::not_connected);
      if (*woke == Wake::timeout) co_return error(Errc::timed_out);
    }
    co_return std::error_code{};
  }

  // Makes two passes over one snapshot of the object tree, both limited to objects under this
  // device's path. The first pass collects service UUIDs by path and descriptor UUIDs by owning
  // characteristic. The second builds each characteristic from its service's UUID, its flag bits
  // and its descriptors. A characteristic whose Service path was not collected is dropped, and the
  // finished list replaces the index whole.
  awaitable<std::error_code> read_services() {
    bluez::ObjectManager manager(conn_, limits_.call);
    auto tree = co_await manager.get_managed_objects();
    if (!tree.ok()) co_return tree.error;
    std::map<std::string, std::string> services;  // path -> UUID
    std::map<std::string, std::vector<BleDescriptor>> descriptors;  // by characteristic path
    for (const auto& [p, ifaces] : tree.value) {
      if (!is_under(p, path_)) continue;
      if (auto it = ifaces.find(bluez::kGattService1); it != ifaces.end())
        if (auto* uuid = dbus::find<std::string>(it->second, "UUID")) services[p] = lower(*uuid);
      if (auto it = ifaces.find(bluez::kGattDescriptor1); it != ifaces.end()) {
        auto* uuid = dbus::find<std::string>(it->second, "UUID");
        auto* owner = dbus::find<std::string>(it->second, "Characteristic");
        // A descriptor that lacks either its UUID or its owning characteristic is left out.
        if (uuid && owner) descriptors[*owner].push_back(BleDescriptor{lower(*uuid)});
      }
    }
    std::vector<std::pair<BleCharacteristic, std::string>> found;
    for (const auto& [p, ifaces] : tree.value) {
      if (!is_under(p, path_)) continue;
      auto it = ifaces.find(bluez::kGattCharacteristic1);
      if (it == ifaces.end()) continue;
      auto* uuid = dbus::find<std::string>(it->second, "UUID");
      auto* service = dbus::find<std::string>(it->second, "Service");
      if (!uuid || !service) continue;
      auto svc = services.find(*service);
      if (svc == services.end()) continue;
      BleCharacteristic c;
      c.uuid = lower(*uuid);
      c.service_uuid = svc->second;
      if (auto* flags = dbus::find<std::vector<std::string>>(it->second, "Flags"))
        c.properties = properties_from_flags(*flags);
      if (auto d = descriptors.find(p); d != descriptors.end()) c.descriptors = d->second;
      found.emplace_back(std::move(c), p);
    }
    {
      std::lock_guard lk(index_->m);
      index_->chars = std::move(found);
    }
    co_return std::error_code{};
  }

  // Returns a copy taken under the lock, without the object paths; it is empty until read_services
  // has run.
  std::vector<BleCharacteristic> characteristics() const override {
    std::lock_guard lk(index_->m);
    std::vector<BleCharacteristic> out;
    for (const auto& [c, path] : index_->chars) out.push_back(c);
    return out;
  }

  // Values arrive as PropertiesChanged of a characteristic's Value; the stream ends when the
  // device disconnects or goes away, or BlueZ or the bus does.
  awaitable<BleResult<BleNotificationStream>> notifications() override {
    auto channel = make_unbounded_channel<BleNotification>();
    Sender<BleNotification> tx = std::move(channel.first);
    // The handler gets its own copy of the sender and of the index, so it can outlive both this
    // call and the peripheral.
    const uint64_t id = conn_->subscribe(
        [tx, index = index_, path = path_, adapter = adapter_path_](const Signal& s) -> bool {
          switch (s.kind) {
            // Returning false ends the subscription, and the stream with it, without a final
            // value.
            case Signal::Kind::ServiceLost:  // BlueZ went, and the link with it
            case Signal::Kind::BusLost:
              return false;
            case Signal::Kind::PropertiesChanged:
              // A disconnection of this device ends the stream; any other Device1 change keeps it.
              if (s.path == path && s.interface == bluez::kDevice1) {
                auto* c = dbus::find<bool>(s.changed, "Connected");
                return !(c && !*c);
              }
              // Values from characteristics that are not in the index are dropped without notice,
              // and before discover_services has run that means every value.
              if (s.interface == bluez::kGattCharacteristic1 && is_under(s.path, path)) {
                auto* value = dbus::find<std::vector<uint8_t>>(s.changed, "Value");
                auto uuid = value ? index->uuid_at(s.path) : std::nullopt;
                // A send handed back: the stream's reader is gone.
                if (uuid && tx.send(BleNotification{*uuid, *value})) return false;
              }
              return true;
            // The removal of the device or of its adapter ends the stream, as a disconnection
            // does.
            case Signal::Kind::InterfacesRemoved:
              return !((s.path == path && contains(s.removed, bluez::kDevice1)) ||
                       (s.path == adapter && contains(s.removed, bluez::kAdapter1)));
            default:
              return true;
          }
        });
    // From here the handler's copy is the only sender: once that copy is destroyed, the reader
    // sees the end of the stream after any values still queued.
    tx.reset();
    if (id == 0) co_return BleResult<BleNotificationStream>{error(Errc::bus_lost), {}};
    SubscriptionGuard guard(conn_, id);
    // On a device that is not connected, no disconnection would ever end the stream.
    auto c = co_await is_connected();
    // A failed query passes its own error on, and a clean answer of not connected becomes
    // not_connected; in both cases the guard ends the subscription on return.
    if (!c.ok() || !c.value)
      co_return BleResult<BleNotificationStream>{c.ok() ? error(Errc::not_connected) : c.error, {}};
    // From here the subscription belongs to the stream: on_close ends it when the reader lets the
    // stream go.
    guard.release();
    BleNotificationStream stream = std::move(channel.second);
    unsubscribe_on_close(stream, conn_, id);
    co_return BleResult<BleNotificationStream>{{}, std::move(stream)};
  }

  // Needs a prior discover_services; a characteristic missing from the index gets no_object
  // without any bus call.
  awaitable<std::error_code> subscribe(const BleCharacteristic& characteristic) override {
    auto path = index_->path_of(characteristic);
    if (!path) co_return error(Errc::no_object);
    bluez::GattCharacteristic1 chr(conn_, *path, limits_.call);
    auto r = co_await chr.start_notify();
    co_return r.error;
  }

  awaitable<std::error_code> write(const BleCharacteristic& characteristic, std::vector<uint8_t> data,
                                   BleWriteType type) override {
    auto path = index_->path_of(characteristic);
    if (!path) co_return error(Errc::no_object);
    bluez::GattCharacteristic1 chr(conn_, *path, limits_.call);
    // The flag passed is true only for WithResponse; every other write type goes as false.
    auto r = co_await chr.write_value(std::move(data), type == BleWriteType::WithResponse);
    co_return r.error;
  }

 private:
  // Proxies are built per call with the configured call timeout; only the device proxy also gets
  // the connect limit.
  bluez::PropertiesClient props() const { return bluez::PropertiesClient(conn_, path_, limits_.call); }
  bluez::Device1 device() const { return bluez::Device1(conn_, path_, limits_.call, limits_.connect); }

  const dbus::ConnectionRef conn_;
  const std::string adapter_path_;
  const std::string path_;
  const BleAddress address_;
  const BluezLimits limits_;
  // Shared with the notification handlers, which read it on the bus thread and may outlive this
  // peripheral.
  const std::shared_ptr<GattIndex> index_ = std::make_shared<GattIndex>();
};

class BluezAdapter : public BleAdapter {
 public:
  BluezAdapter(dbus::ConnectionRef conn, std::string path, BluezLimits limits)
      : conn_(std::move(conn)), path_(std::move(path)), limits_(limits) {}

  // Devices appearing, changing, connecting and disconnecting; a device that goes away
  // counts as disconnected. The stream ends when the adapter or the bus goes away.
  awaitable<BleResult<BleAdapterEventStream>> events() override {
    auto channel = make_unbounded_channel<BleAdapterEvent>();
    Sender<BleAdapterEvent> tx = std::move(channel.first);
    const uint64_t id = conn_->subscribe([tx, adapter = path_](const Signal& s) -> bool {
      using Kind = BleAdapterEvent::Kind;
      std::optional<BleAdapterEvent> event;
      switch (s.kind) {
        // Only a lost bus or the removal of this adapter ends the stream.
        case Signal::Kind::BusLost:
          return false;
        case Signal::Kind::ServiceLost:  // a restarted BlueZ goes on telling on this stream
          break;
        case Signal::Kind::InterfacesAdded:
          // Only objects that gain Device1 count as discoveries; other interfaces added under the
          // adapter are ignored.
          if (is_under(s.path, adapter) && s.added.count(bluez::kDevice1)) {
            if (auto a = bluez::address_from_device_path(s.path)) event = BleAdapterEvent{Kind::DeviceDiscovered, *a};
          }
          break;
        case Signal::Kind::InterfacesRemoved:
          if (s.path == adapter && contains(s.removed, bluez::kAdapter1)) return false;
          if (is_under(s.path, adapter) && contains(s.removed, bluez::kDevice1)) {
            // A removed device object is reported as a disconnection.
            if (auto a = bluez::address_from_device_path(s.path)) event = BleAdapterEvent{Kind::DeviceDisconnected, *a};
          }
          break;
        case Signal::Kind::PropertiesChanged:
          if (s.interface == bluez::kDevice1 && is_under(s.path, adapter)) {
            auto a = bluez::address_from_device_path(s.path);
            if (!a) break;
            Kind kind = Kind::DeviceUpdated;
            // A change of Connected in either direction becomes a connect or disconnect event, and
            // any other Device1 change becomes DeviceUpdated.
            if (auto* c = dbus::find<bool>(s.changed, "Connected")) kind = *c ? Kind::DeviceConnected : Kind::DeviceDisconnected;
            event = BleAdapterEvent{kind, *a};
          }
          break;
      }
      // Keeps the subscription unless an event is handed back, which means the stream's reader is
      // gone; a signal that yields no event always keeps it.
      return !(event && tx.send(*event));
    });
    // After this the handler's copy is the only sender, so the stream ends for its reader once the
    // handler is destroyed.
    tx.reset();
    if (id == 0) co_return BleResult<BleAdapterEventStream>{error(Errc::bus_lost), {}};
    BleAdapterEventStream stream = std::move(channel.second);
    unsubscribe_on_close(stream, conn_, id);
    co_return BleResult<BleAdapterEventStream>{{}, std::move(stream)};
  }

  awaitable<std::error_code> start_scan(BleScanFilter filter) override {
    // Low energy only; older stacks without filters still scan.
    auto a = adapter();
    (void)co_await a.set_discovery_filter(std::move(filter.services));
    // in_progress means a discovery is already running, so it counts as success; the filter's
    // result was ignored above, so a failed filter still lets the scan start.
    auto r = co_await a.start_discovery();
    if (r.error == Errc::in_progress) co_return std::error_code{};
    co_return r.error;
  }

  awaitable<std::error_code> stop_scan() override {
    auto a = adapter();
    auto r = co_await a.stop_discovery();
    co_return r.error;
  }

  // Walks the object tree for this adapter's Device1 objects. Each one is reused from known_ while
  // some caller still holds it and is made fresh otherwise. Expired entries are pruned first, so
  // entries of dropped peripherals don't pile up.
  awaitable<BleResult<std::vector<BlePeripheralRef>>> peripherals() override {
    bluez::ObjectManager manager(conn_, limits_.call);
    auto tree = co_await manager.get_managed_objects();
    if (!tree.ok()) co_return BleResult<std::vector<BlePeripheralRef>>{tree.error, {}};
    std::vector<BlePeripheralRef> out;
    // The lock is taken only after the last co_await and held to the end, so it never spans a
    // suspension.
    std::lock_guard lk(m_);
    std::erase_if(known_, [](const auto& kv) { return kv.second.expired(); });
    for (const auto& [p, ifaces] : tree.value) {
      auto it = ifaces.find(bluez::kDevice1);
      if (it == ifaces.end()) continue;
      auto* owner = dbus::find<std::string>(it->second, "Adapter");
      // The device's Adapter property decides when it is present; only when it is missing must the
      // path lie under this adapter's path.
      if (owner ? *owner != path_ : !is_under(p, path_)) continue;
      std::optional<BleAddress> address;
      // The Address property is preferred, and the address taken from the path is the fallback; a
      // device with neither is skipped.
      if (auto* text = dbus::find<std::string>(it->second, "Address")) address = BleAddress::parse(*text);
      if (!address) address = bluez::address_from_device_path(p);
      if (!address) continue;
      // One object per device, so that what a set-up discovered stays with it.
      auto& slot = known_[p];
      auto peripheral = slot.lock();
      if (!peripheral) {
        peripheral = std::make_shared<BluezPeripheral>(conn_, path_, p, *address, limits_);
        slot = peripheral;
      }
      out.push_back(std::move(peripheral));
    }
    co_return BleResult<std::vector<BlePeripheralRef>>{{}, std::move(out)};
  }

 private:
  bluez::Adapter1 adapter() const { return bluez::Adapter1(conn_, path_, limits_.call); }

  const dbus::ConnectionRef conn_;
  const std::string path_;
  const BluezLimits limits_;
  std::mutex m_;
  std::map<std::string, std::weak_ptr<BluezPeripheral>> known_;
};

class BluezCentral : public BleCentral {
 public:
  explicit BluezCentral(BluezLimits limits) : limits_(limits) {}

  // Returns the connection as last stored, which may be dead or null; no connecting is done here.
  dbus::ConnectionRef current() {
    std::lock_guard lk(m_);
    return conn_;
  }

  // Every call makes new adapter objects, so each adapter's reuse of peripherals holds only within
  // that one object.
  awaitable<BleResult<std::vector<BleAdapterRef>>> adapters() override {
    auto conn = co_await connection();
    if (!conn.ok()) co_return BleResult<std::vector<BleAdapterRef>>{conn.error, {}};
    bluez::ObjectManager manager(conn.value, limits_.call);
    auto tree = co_await manager.get_managed_objects();
    if (!tree.ok()) co_return BleResult<std::vector<BleAdapterRef>>{tree.error, {}};
    std::vector<BleAdapterRef> out;
    for (const auto& [p, ifaces] : tree.value)
      if (ifaces.count(bluez::kAdapter1)) out.push_back(std::make_shared<BluezAdapter>(conn.value, p, limits_));
    co_return BleResult<std::vector<BleAdapterRef>>{{}, std::move(out)};
  }

 private:
  // Returns the stored connection while it is alive; otherwise opens a new one without holding the
  // lock. Two callers can both open, each gets the connection it opened, and the last to finish is
  // the one stored. A failed open leaves the old connection stored.
  awaitable<BleResult<dbus::ConnectionRef>> connection() {
    {
      std::lock_guard lk(m_);
      // The lock's scope closes before the open is awaited, because a std::mutex must not be held
      // across a suspension that may resume on another thread.
      if (conn_ && conn_->alive()) co_return BleResult<dbus::ConnectionRef>{{}, conn_};
    }
    auto opened = co_await dbus::Connection::open_system(bluez::kService, limits_.call);
    if (opened.ok()) {
      std::lock_guard lk(m_);
      conn_ = opened.value;
    }
    co_return opened;
  }

  const BluezLimits limits_;
  std::mutex m_;
  dbus::ConnectionRef conn_;
};

}  // namespace

std::shared_ptr<BleCentral> make_bluez_central(BluezLimits limits) { return std::make_shared<BluezCentral>(limits); }

// Reports the current connection's held proxies and subscriptions without opening a connection;
// the result is nothing for a central not made by make_bluez_central or for one that has never
// connected.
awaitable<std::optional<BluezBusHeld>> bluez_bus_held(std::shared_ptr<BleCentral> central) {
  auto* bluez = dynamic_cast<BluezCentral*>(central.get());
  auto conn = bluez ? bluez->current() : nullptr;
  if (!conn) co_return std::nullopt;
  const auto held = co_await conn->held();
  co_return BluezBusHeld{held.proxies, held.subscriptions};
}

}  // namespace pelliton
