/*
 * Connects one Bluetooth LE candidate and returns either a live RadioLink or a text for the caller
 * to show or act on. The checks run in a fixed order: connect, discover services, find both
 * characteristics, open the notification stream, subscribe, then write the set-up command. The
 * notification reader is spawned only after all of these succeed. Once it runs, it and the
 * returned link share the event channel.
 */
#include "radio/ble_setup.hpp"

// g++ 12 pairs the global operator new that Asio uses for a large coroutine frame with the
// frame's own operator delete and warns; both go through Asio's one allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "radio/ble_messages.hpp"

#include <optional>
#include <system_error>

namespace pelliton {

namespace {

// A characteristic counts only inside the radio's own service.
std::optional<BleCharacteristic> radio_characteristic(const std::vector<BleCharacteristic>& all,
                                                      std::string_view uuid) {
  // Matching on the service as well keeps a characteristic with the same UUID from another service
  // from being used.
  for (const auto& c : all)
    if (c.uuid == uuid && c.service_uuid == kRadioServiceUuid) return c;
  return std::nullopt;
}

}  // namespace

awaitable<FinderResult> ble_link_setup(BleCandidate candidate, BleAdapterRef adapter, std::string remembered_id,
                                       std::filesystem::path last_path, WindowHandle window,
                                       RadioFacilities facilities) {
  const BlePeripheralRef peripheral = std::move(candidate.peripheral);
  // The scan is stopped first, before any connection attempt on the peripheral.
  if (adapter) (void)co_await adapter->stop_scan();

  const std::string display = candidate.local_name.empty() ? std::string("radio") : candidate.local_name;
  emit_radio_status(*window, false, "Connecting to " + display + "…");

  // An already connected peripheral skips the connect step. An error from the check counts as not
  // connected.
  const BleResult<bool> connected = co_await peripheral->is_connected();
  if (!connected.ok() || !connected.value) {
    const MonoTime deadline = facilities.clock->now() + facilities.connect_limit;
    // A deadline that runs out gives no result, and an error code gives a nonzero one. Both lead
    // to the retrying text.
    const std::optional<std::error_code> done = deadline_result(co_await until_deadline(
        facilities.clock, deadline, peripheral->connect(), co_await asio::this_coro::executor));
    if (!done || *done) co_return std::string(kConnectFailedText);
  }

  if (co_await peripheral->discover_services()) co_return std::string(kServicesFailedText);

  const std::vector<BleCharacteristic> all = peripheral->characteristics();
  const std::optional<BleCharacteristic> write_char = radio_characteristic(all, kRadioWriteUuid);
  const std::optional<BleCharacteristic> notify_char = radio_characteristic(all, kRadioNotifyUuid);
  const std::string address = peripheral->address().text();
  if (!write_char || !notify_char) {
    // The remembered-device file is deleted only when it names this device, so the next search no
    // longer starts with it.
    if ("ble:" + address == remembered_id) {
      std::error_code ignored;
      std::filesystem::remove(last_path, ignored);
    }
    (void)co_await peripheral->disconnect();
    co_return std::string(kRejectPrefix) + address;
  }

  // The stream is opened before subscribing, so that a notification sent soon after the
  // subscription can be received.
  BleResult<BleNotificationStream> stream = co_await peripheral->notifications();
  if (!stream.ok()) co_return std::string(kNotAcceptedText);
  if (co_await peripheral->subscribe(*notify_char)) co_return std::string(kNotAcceptedText);
  const uint8_t setup_payload[] = {0x02};
  if (co_await peripheral->write(*write_char, radio_command_message(kRadioCmdSetup, setup_payload),
                                 BleWriteType::WithResponse))
    co_return std::string(kNotAcceptedText);

  auto [sender, receiver] = make_radio_event_channel();
  JoinHandle<void> reader =
      spawn(facilities.executor, ble_notification_reader(std::move(stream.value), std::move(sender)));
  // The id has the form "ble:<address>", the same form that is compared with remembered_id.
  co_return FinderResult(std::in_place_type<RadioLink>, display, "ble:" + address, std::move(receiver),
                         RadioWriter{RadioWriter::Ble{peripheral, *write_char}}, std::move(reader), nullptr);
}

}  // namespace pelliton
