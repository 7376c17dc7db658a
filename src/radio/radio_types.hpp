#pragma once
// The values the radio side passes between its tasks: the page's commands on the radio
// command channel, the record of one live link, and the page events with which the radio
// side reports to the page.
#include "common/json_text.hpp"
#include "common/runtime.hpp"
#include "common/unbounded_channel.hpp"
#include "platform/ble_central.hpp"
#include "platform/page_window.hpp"
#include "platform/serial_port.hpp"
#include "radio/radio_link_event.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelliton {

// One command of the page for the radio controller. A Send carries any length, none
// included; the controller decides what a frame is worth.
struct RadioOp {
  enum class Kind { Send, Connect, Disconnect };
  Kind kind = Kind::Connect;
  std::vector<uint8_t> frame;  // Send only

  static RadioOp send(std::vector<uint8_t> f) { return {Kind::Send, std::move(f)}; }
  static RadioOp connect() { return {Kind::Connect, {}}; }
  static RadioOp disconnect() { return {Kind::Disconnect, {}}; }
  bool operator==(const RadioOp&) const = default;
};

// The radio command channel: any number of senders (the bridge), one receiver (the
// controller). A send never waits; once the controller is gone it hands the command back.
// The channel closes for the controller when the last sender goes, after everything
// still queued.
using RadioCommandSender = Sender<RadioOp>;
using RadioCommandReceiver = Receiver<RadioOp>;

inline std::pair<RadioCommandSender, RadioCommandReceiver> make_radio_command_channel() {
  return make_unbounded_channel<RadioOp>();
}

inline std::pair<RadioEventSender, RadioEventReceiver> make_radio_event_channel() {
  return make_unbounded_channel<RadioLinkEvent>();
}

// The open serial port of a link behind the lock that serialises frame writes. The link
// and each running write job hold a reference; the port closes with the last of them.
// `broken` marks a lock whose holder stopped while holding it: every later user stops too.
struct LockedSerialPort {
  LockedSerialPort() = default;
  explicit LockedSerialPort(std::unique_ptr<SerialPort> p) : port(std::move(p)) {}

  std::mutex m;
  std::unique_ptr<SerialPort> port;
  bool broken = false;  // guarded by m
};

// How frames leave for the radio.
struct RadioWriter {
  // Write-with-response operations on the radio's write characteristic.
  struct Ble {
    BlePeripheralRef peripheral;
    BleCharacteristic characteristic;
  };
  // KISS-framed writes to the port, under its lock.
  struct Serial {
    std::shared_ptr<LockedSerialPort> port;
  };
  std::variant<Ble, Serial> transport;

  bool is_ble() const { return std::holds_alternative<Ble>(transport); }
  const Ble* ble() const { return std::get_if<Ble>(&transport); }
  const Serial* serial() const { return std::get_if<Serial>(&transport); }
};

// One live connection to a radio. Built whole, with its reader running, by the link finder
// and owned by the controller afterwards. Destroying or overwriting a link releases it as
// drop_radio_link does, so a link dropped on any path stops its reader.
struct RadioLink {
  std::string name;  // display name, for "Radio connected: {}."
  std::string id;    // "ble:" + address text, or "kiss:" + port name
  RadioEventReceiver events;
  RadioWriter writer;
  std::optional<JoinHandle<void>> reader;   // Bluetooth links: the notification reader task
  std::shared_ptr<std::atomic<bool>> stop;  // serial links: the reader thread's stop flag

  RadioLink() = default;
  RadioLink(std::string name_, std::string id_, RadioEventReceiver events_, RadioWriter writer_,
            std::optional<JoinHandle<void>> reader_, std::shared_ptr<std::atomic<bool>> stop_)
      : name(std::move(name_)),
        id(std::move(id_)),
        events(std::move(events_)),
        writer(std::move(writer_)),
        reader(std::move(reader_)),
        stop(std::move(stop_)) {}
  RadioLink(RadioLink&&) noexcept = default;
  RadioLink& operator=(RadioLink&& other) noexcept;
  RadioLink(const RadioLink&) = delete;
  RadioLink& operator=(const RadioLink&) = delete;
  ~RadioLink();
};

// How long releasing a serial link waits for its woken reader thread to close its handle.
inline constexpr std::chrono::milliseconds kSerialReaderReleaseLimit{1000};

// Releases the link, in this order: cancel its reader task; set its stop flag; let go of
// the writer (the peripheral, or the port, which closes with its last holder; a serial
// reader thread is woken and has closed its handle by then); close the event channel, so
// the reader's later sends come back to it and its events are a closed channel; free the
// texts, the task handle and the flag reference. Never disconnects a peripheral or stops a
// scan. The link is left empty.
void drop_radio_link(RadioLink& link);

// Hands "window.__radioEvent && window.__radioEvent(<type>,<data>)" to the window's page,
// written by the JSON text rules. Nothing comes back.
void emit_radio_event(PageWindow& window, std::string_view type, const Json& data);

// The "status" event: {"connected":..., "text":...}.
void emit_radio_status(PageWindow& window, bool connected, std::string_view text);

}  // namespace pelliton
