/*
 * Opens a KISS TNC on a serial port as a radio link. The port is opened with fixed settings and
 * cloned into two handles. The reader handle goes to a detached thread that deframes its bytes
 * into Data events on the link's channel. The writer handle goes behind the link's lock. The
 * thread and the link share a stop flag, which the thread checks around each read.
 */
#include "radio/serial_link.hpp"

#include <array>
#include <thread>

namespace pelliton {

SerialSettings kiss_serial_settings() {
  SerialSettings s;
  s.baud = 9600;
  s.data_bits = 8;
  s.parity = Parity::None;
  s.stop_bits = 1;
  s.flow = FlowControl::None;
  s.timeout = std::chrono::milliseconds(200);
  return s;
}

std::optional<SerialHandles> serial_open(SerialPorts& ports, const std::string& name, std::error_code& ec) {
  SerialHandles h;
  h.writer = ports.open(name, kiss_serial_settings(), ec);
  // A missing handle and a set error code both count as failure; ec keeps the platform's reason
  // for the caller.
  if (!h.writer || ec) return std::nullopt;
  h.reader = h.writer->try_clone(ec);
  if (!h.reader || ec) return std::nullopt;  // the first handle closes here
  return h;
}

std::optional<SerialHandles> serial_open(SerialPorts& ports, const std::string& name) {
  std::error_code ec;
  return serial_open(ports, name, ec);
}

void serial_reader_thread(std::unique_ptr<SerialPort> reader, RadioEventSender events,
                          std::shared_ptr<std::atomic<bool>> stop) {
  std::array<uint8_t, 512> buffer{};
  KissDeframer deframer;
  // A time-out comes back here too, so with the 200 ms read limit an idle thread sees a set flag
  // after at most about one time limit.
  while (!stop->load()) {
    const SerialIo io = reader->read(buffer);
    if (io.timed_out()) continue;
    if (io.error) {
      if (stop->load()) break;  // the link's release woke the read: nobody to tell
      // The handle goes first: once the controller hears of the loss, the port is free.
      reader.reset();
      events.send(RadioLinkEvent::failed());
      return;
    }
    // Only the bytes actually read are fed; the deframer keeps a partial frame across reads.
    deframer.feed(std::span<const uint8_t>(buffer.data(), io.bytes),
                  [&](std::vector<uint8_t> frame) { events.send(RadioLinkEvent::data(std::move(frame))); });
  }
  reader.reset();
}

void spawn_serial_reader(std::unique_ptr<SerialPort> reader, RadioEventSender events,
                         std::shared_ptr<std::atomic<bool>> stop) {
  try {
    std::thread(serial_reader_thread, std::move(reader), std::move(events), std::move(stop)).detach();
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "failed to spawn thread");
  }
}

std::string serial_link_name(std::string_view port) {
  // Example: "/dev/cu.UVPRO" is cut after its last '.', giving "UVPRO (KISS TNC)"; a name with
  // neither character, such as "COM5", is kept whole.
  const auto cut = port.find_last_of("/.");
  const auto piece = cut == std::string_view::npos ? port : port.substr(cut + 1);
  return std::string(piece) + " (KISS TNC)";
}

std::string serial_link_id(std::string_view port) { return "kiss:" + std::string(port); }

std::optional<RadioLink> serial_link_open(SerialPorts& ports, const std::string& name) {
  auto handles = serial_open(ports, name);
  if (!handles) return std::nullopt;
  auto [sender, receiver] = make_radio_event_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The reader thread starts before the link exists; if spawning throws, the writer handle still
  // held in handles closes as the exception leaves.
  spawn_serial_reader(std::move(handles->reader), std::move(sender), stop);
  RadioWriter writer{RadioWriter::Serial{std::make_shared<LockedSerialPort>(std::move(handles->writer))}};
  return RadioLink(serial_link_name(name), serial_link_id(name), std::move(receiver), std::move(writer), std::nullopt,
                   std::move(stop));
}

}  // namespace pelliton
