/*
 * Wraps each BlueZ D-Bus method as an awaitable by handing dbus::call the object path, interface,
 * method, an argument writer and a reply reader, with the object's time limit. Arguments are moved
 * into shared_ptrs that the writer lambdas capture, so every copy of a writer shares one buffer.
 * Methods without a reply body go through call_void. address_from_device_path recovers a device
 * address from an object path.
 */
#include "linux/bluez/bluez_interfaces.hpp"

namespace pelliton::bluez {

namespace {

using Args = std::function<void(sdbus::MethodCall&)>;

// Passes no reply reader, so the reply body is ignored and success yields std::monostate.
awaitable<Done> call_void(dbus::ConnectionRef conn, std::string path, std::string iface, std::string method,
                          Args args, milliseconds limit) {
  return dbus::call<std::monostate>(std::move(conn), std::move(path), std::move(iface), std::move(method),
                                    std::move(args), nullptr, limit);
}

}  // namespace

awaitable<BleResult<dbus::ManagedObjects>> ObjectManager::get_managed_objects() const {
  using Wire = std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>;
  return dbus::call<dbus::ManagedObjects>(
      conn_, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
      [](sdbus::MethodReply& reply) {
        Wire wire;
        reply >> wire;
        dbus::ManagedObjects out;
        for (auto& [path, ifaces] : wire) {
          // operator[] gives every reported path an entry, even one listing no interfaces.
          auto& o = out[path];
          for (auto& [name, props] : ifaces) o.emplace(name, dbus::to_properties(props));
        }
        return out;
      },
      limit_);
}

awaitable<BleResult<dbus::Properties>> PropertiesClient::get_all(std::string interface) const {
  // Copies of the writer share this one string rather than copying it.
  auto iface = std::make_shared<std::string>(std::move(interface));
  return dbus::call<dbus::Properties>(
      conn_, path_, "org.freedesktop.DBus.Properties", "GetAll",
      [iface](sdbus::MethodCall& m) { m << *iface; },
      [](sdbus::MethodReply& reply) {
        std::map<std::string, sdbus::Variant> props;
        reply >> props;
        return dbus::to_properties(props);
      },
      limit_);
}

awaitable<BleResult<dbus::Value>> PropertiesClient::get(std::string interface, std::string name) const {
  auto what = std::make_shared<std::pair<std::string, std::string>>(std::move(interface), std::move(name));
  return dbus::call<dbus::Value>(
      conn_, path_, "org.freedesktop.DBus.Properties", "Get",
      [what](sdbus::MethodCall& m) { m << what->first << what->second; },
      [](sdbus::MethodReply& reply) {
        sdbus::Variant v;
        reply >> v;
        return dbus::to_value(v);
      },
      limit_);
}

awaitable<Done> Adapter1::set_discovery_filter(std::vector<std::string> uuids) const {
  auto list = std::make_shared<std::vector<std::string>>(std::move(uuids));
  return call_void(
      conn_, path_, kAdapter1, "SetDiscoveryFilter",
      [list](sdbus::MethodCall& m) {
        std::map<std::string, sdbus::Variant> filter;
        // Transport is always "le", so classic devices are never reported.
        filter.emplace("Transport", sdbus::Variant(std::string("le")));
        // An empty list leaves UUIDs out of the filter, so every LE device is reported.
        if (!list->empty()) filter.emplace("UUIDs", sdbus::Variant(*list));
        m << filter;
      },
      limit_);
}

awaitable<Done> Adapter1::start_discovery() const {
  return call_void(conn_, path_, kAdapter1, "StartDiscovery", nullptr, limit_);
}

awaitable<Done> Adapter1::stop_discovery() const {
  return call_void(conn_, path_, kAdapter1, "StopDiscovery", nullptr, limit_);
}

awaitable<Done> Device1::connect() const {
  // Connect alone uses connect_limit_; every other call here uses limit_.
  return call_void(conn_, path_, kDevice1, "Connect", nullptr, connect_limit_);
}

awaitable<Done> Device1::disconnect() const {
  return call_void(conn_, path_, kDevice1, "Disconnect", nullptr, limit_);
}

awaitable<Done> GattCharacteristic1::start_notify() const {
  return call_void(conn_, path_, kGattCharacteristic1, "StartNotify", nullptr, limit_);
}

awaitable<Done> GattCharacteristic1::write_value(std::vector<uint8_t> value, bool with_response) const {
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(value));
  return call_void(
      conn_, path_, kGattCharacteristic1, "WriteValue",
      [bytes, with_response](sdbus::MethodCall& m) {
        std::map<std::string, sdbus::Variant> options;
        // "request" waits for the peer's acknowledgement; "command" does not.
        options.emplace("type", sdbus::Variant(std::string(with_response ? "request" : "command")));
        m << *bytes << options;
      },
      limit_);
}

std::optional<BleAddress> address_from_device_path(std::string_view path) {
  // rfind takes the last "/dev_", so paths below a device also match.
  const auto at = path.rfind("/dev_");
  if (at == std::string_view::npos) return std::nullopt;
  // Example: for ".../dev_AA_BB_CC_DD_EE_FF/service0010" the 17 characters after "dev_" are
  // "AA_BB_CC_DD_EE_FF", followed by '/', so the path is accepted.
  std::string text(path.substr(at + 5, 17));
  // A longer segment such as "dev_AA_BB_CC_DD_EE_FF0" is refused; a shorter one is left to parse
  // to judge.
  if (path.size() > at + 5 + 17 && path[at + 5 + 17] != '/') return std::nullopt;
  for (char& c : text)
    if (c == '_') c = ':';
  return BleAddress::parse(text);
}

}  // namespace pelliton::bluez
