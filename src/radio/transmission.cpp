/*
 * Queues outgoing radio frames, works out how long each one holds the channel, and sends one frame
 * at a time over Bluetooth or a serial KISS link. The controller owns the queue and the pacing
 * deadline and passes both in. send_next_frame does nothing while a deadline is set, and this code
 * only ever sets it. write_frame picks the transport. On serial it runs serial_write on the
 * blocking executor, with its own copies of the port and the encoded bytes.
 */
#include "radio/transmission.hpp"

#include "radio/ble_messages.hpp"
#include "radio/kiss.hpp"

#include <stdexcept>

namespace pelliton {

void queue_frame(TxQueue& tx_queue, RadioFrame frame) {
  // Empty and oversized frames are dropped before the queue is touched.
  if (frame.empty() || frame.size() > kTxMaxFrameBytes) return;
  while (tx_queue.size() >= kTxQueueLimit) tx_queue.pop_front();
  tx_queue.push_back(std::move(frame));
}

std::chrono::nanoseconds frame_air_time(size_t length) {
  // Worked example: 100 bytes gives (100 + 30) * 8 / 1200 ≈ 0.867 s, plus 0.8 s, ≈ 1.667 s.
  const double seconds = (static_cast<double>(length) + 30.0) * 8.0 / 1200.0 + 0.8;
  return std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

bool serial_write(const std::shared_ptr<LockedSerialPort>& port, std::span<const uint8_t> bytes) {
  std::lock_guard lk(port->m);
  if (port->broken) throw std::runtime_error("serial port lock broken");
  try {
    // A missing handle fails the write without marking the lock broken.
    if (!port->port) return false;
    size_t at = 0;
    while (at < bytes.size()) {
      const SerialIo io = port->port->write(bytes.subspan(at));
      // A call that wrote nothing would never finish the frame: a failure like any other.
      if (io.error || io.bytes == 0) return false;
      // The min keeps `at` within the span even if a write reports more bytes than it was given.
      at += std::min(io.bytes, bytes.size() - at);
    }
    // A successful write only counts if flush also returns a false value.
    return !port->port->flush();
  } catch (...) {
    // Marking the port broken makes every later call throw before it touches the port.
    port->broken = true;
    throw;
  }
}

awaitable<bool> write_frame(const RadioWriter& writer, std::span<const uint8_t> frame,
                            asio::any_io_executor blocking) {
  if (const auto* ble = writer.ble()) {
    if (!ble->peripheral) co_return false;
    // Own references: the writes outlive nothing of the caller's, whatever it does later.
    const BlePeripheralRef peripheral = ble->peripheral;
    const BleCharacteristic characteristic = ble->characteristic;
    auto messages = ble_frame_messages(frame);
    for (auto& msg : messages) {
      // A true result from write ends the frame, and the remaining fragments are not sent.
      if (co_await peripheral->write(characteristic, std::move(msg), BleWriteType::WithResponse)) co_return false;
    }
    co_return true;
  }
  const auto* serial = writer.serial();
  if (!serial || !serial->port) co_return false;
  // A named job: g++ 12 destroys a capturing lambda temporary inside co_await twice.
  auto job = [port = serial->port, bytes = kiss_encode(frame)] { return serial_write(port, bytes); };
  // An empty result means the job produced nothing, for example because it threw, and counts as
  // failure.
  const std::optional<bool> done = co_await run_blocking(std::move(blocking), std::move(job));
  co_return done.value_or(false);
}

awaitable<void> send_next_frame(TxQueue& tx_queue, std::optional<MonoTime>& tx_next_at,
                                const std::optional<RadioLink>& link, PageWindow& window,
                                asio::any_io_executor blocking, MonoClock now) {
  if (tx_next_at || !link || tx_queue.empty()) co_return;
  // The frame leaves the queue before the send, so a failed send does not retry it.
  const RadioFrame frame = std::move(tx_queue.front());
  tx_queue.pop_front();
  const bool sent = co_await write_frame(link->writer, frame, std::move(blocking));
  if (!sent) emit_radio_status(window, true, kRadioWriteFailedText);
  // The deadline is set whether or not the send succeeded.
  tx_next_at = now() + frame_air_time(frame.size());
}

}  // namespace pelliton
