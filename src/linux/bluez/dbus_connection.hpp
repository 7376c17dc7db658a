#pragma once
// D-Bus plumbing under the BlueZ central: one connection to the system bus, served by a
// thread of its own. sd-bus is not thread-safe, so everything that touches it (the
// connection, proxies, messages) lives on that thread; callers hand it jobs and get their
// results back on their own executor through a channel, so no runtime worker ever waits on
// the bus. Every method call carries a time limit. Signals of one service reach subscribers
// on the bus thread as plain values, with a ServiceLost each time the service leaves the bus
// and a last BusLost when the connection ends.
//
// Only the BlueZ layer (src/linux/bluez/) includes this header.
#include "common/runtime.hpp"
#include "common/unbounded_channel.hpp"
#include "platform/ble_central.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace pelliton::dbus {

enum class Errc {
  no_bus = 1,         // the system bus could not be reached
  bus_lost,           // the connection ended before the reply
  no_service,         // nobody owns the service's name
  service_lost,       // the service left the bus (ended, crashed) before the reply
  no_object,          // the object, interface or method does not exist (any more)
  timed_out,          // no reply within the call's time limit
  not_connected,      // the device is not connected
  already_connected,  // the device is connected already
  in_progress,        // the operation is already under way
  not_permitted,      // refused: not permitted, not authorised, not supported
  bad_reply,          // a reply or value of an unexpected shape
  failed,             // any other error reply
};

const std::error_category& error_category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), error_category()}; }

// The code for a D-Bus error name. NoReply stands for three things, told apart by its
// message: sd-bus's own time limit ("Method call timed out"), our connection closing
// ("Connection terminated"), and the bus daemon's answer for a call whose recipient left
// the bus ("Message recipient disconnected from message bus without replying").
std::error_code error_from_dbus(std::string_view name, std::string_view message);

}  // namespace pelliton::dbus

template <>
struct std::is_error_code_enum<pelliton::dbus::Errc> : std::true_type {};

namespace pelliton::dbus {

// A property value as this code reads it: object paths read as text, every integer type as
// int64_t, arrays of object paths as texts; other types read as monostate.
using Value = std::variant<std::monostate, bool, int64_t, std::string, std::vector<std::string>,
                           std::vector<uint8_t>>;
using Properties = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<std::string, Interfaces>;  // by object path, in path order

// Conversions from the wire types; they run on the bus thread.
Value to_value(const sdbus::Variant& v);
Properties to_properties(const std::map<std::string, sdbus::Variant>& in);

template <typename T>
const T* find(const Properties& props, const std::string& name) {
  auto it = props.find(name);
  return it == props.end() ? nullptr : std::get_if<T>(&it->second);
}

struct Signal {
  // ServiceLost: the service's name lost its owner (it ended, maybe crashed, without a word
  // about its objects); a restarted service's signals follow on the same subscriptions.
  enum class Kind { InterfacesAdded, InterfacesRemoved, PropertiesChanged, ServiceLost, BusLost };
  Kind kind = Kind::BusLost;
  std::string path;                     // the object the signal is about
  std::string interface;                // PropertiesChanged: whose properties changed
  Properties changed;                   // PropertiesChanged
  Interfaces added;                     // InterfacesAdded
  std::vector<std::string> removed;     // InterfacesRemoved
};

class Connection {
 public:
  struct Impl;
  // Runs on the bus thread; the proxy is null when the bus is gone. Returns the call it left
  // pending on the proxy, if any: a proxy is kept only while calls on it are pending, so
  // that objects come and go (devices that advertised once) without leaving anything behind.
  using Job = std::function<sdbus::PendingAsyncCall(sdbus::IProxy* proxy)>;
  // Runs on the bus thread, in the order in which the signals arrived; must neither block
  // nor throw. Returning false ends the subscription. The last call is a BusLost.
  using Handler = std::function<bool(const Signal&)>;

  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS names it when set) and listens to
  // the signals that `service` sends. Fails fast when there is no bus, and with timed_out
  // after `limit` when the bus does not answer: the limit bounds the whole open, hand-shake
  // included. (sd-bus's hand-shake itself has no limit to set; an abandoned one ends on its
  // own thread, which then closes the connection.)
  static awaitable<BleResult<std::shared_ptr<Connection>>> open_system(std::string service,
                                                                       std::chrono::milliseconds limit);

  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool alive() const;
  const std::string& service() const;

  // Runs `job` on the bus thread with the proxy of `path` in the service; once the bus is
  // gone, runs it at once on the calling thread with no proxy.
  void post(std::string path, Job job);

  // Subscribes to the service's signals. On a connection that has ended, the handler is
  // dropped at once (so whatever it owns is released) and the result is 0.
  uint64_t subscribe(Handler handler);
  void unsubscribe(uint64_t id);

  // What the connection holds, counted on the bus thread once everything posted before has
  // run: for tests that check nothing piles up.
  struct Held {
    size_t proxies = 0;
    size_t subscriptions = 0;
  };
  awaitable<Held> held();

 private:
  std::shared_ptr<Impl> impl_;
};

using ConnectionRef = std::shared_ptr<Connection>;

// Calls `method` of `interface` on `path`: `write` appends the arguments, `read` turns the
// reply into T. Both run on the bus thread; a wire type they did not expect (sdbus::Error)
// fails the call with bad_reply. Cancelling the awaiting operation abandons the call.
template <typename T>
awaitable<BleResult<T>> call(ConnectionRef conn, std::string path, std::string interface, std::string method,
                             std::function<void(sdbus::MethodCall&)> write,
                             std::function<T(sdbus::MethodReply&)> read, std::chrono::milliseconds limit) {
  auto channel = make_unbounded_channel<BleResult<T>>();
  Sender<BleResult<T>> tx = std::move(channel.first);
  Receiver<BleResult<T>> rx = std::move(channel.second);
  // Shared, not init-captured: g++ 12 mishandles coroutine parameters moved into captures.
  auto w = std::make_shared<std::function<void(sdbus::MethodCall&)>>(std::move(write));
  auto r = std::make_shared<std::function<T(sdbus::MethodReply&)>>(std::move(read));
  auto what = std::make_shared<std::pair<std::string, std::string>>(std::move(interface), std::move(method));
  const uint64_t usec = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  conn->post(std::move(path), [tx, w, r, what, usec](sdbus::IProxy* proxy) -> sdbus::PendingAsyncCall {
    if (!proxy) {
      (void)tx.send(BleResult<T>{make_error_code(Errc::bus_lost), {}});
      return {};
    }
    try {
      auto msg = proxy->createMethodCall(what->first, what->second);
      if (*w) (*w)(msg);
      return proxy->callMethod(
          msg,
          [tx, r](sdbus::MethodReply& reply, const sdbus::Error* error) {
            BleResult<T> out;
            if (error) {
              out.error = error_from_dbus(error->getName(), error->getMessage());
            } else if (*r) {
              try {
                out.value = (*r)(reply);
              } catch (...) {
                out.error = make_error_code(Errc::bad_reply);
              }
            }
            (void)tx.send(std::move(out));
          },
          usec);
    } catch (const sdbus::Error& e) {
      (void)tx.send(BleResult<T>{error_from_dbus(e.getName(), e.getMessage()), {}});
    } catch (...) {
      (void)tx.send(BleResult<T>{make_error_code(Errc::failed), {}});
    }
    return {};
  });
  tx.reset();
  auto got = co_await rx.async_receive(asio::use_awaitable);
  // The bus thread dropped the call without an answer: its connection ended.
  if (!got) co_return BleResult<T>{make_error_code(Errc::bus_lost), {}};
  co_return std::move(*got);
}

}  // namespace pelliton::dbus
