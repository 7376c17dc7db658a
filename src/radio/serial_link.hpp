#pragma once
// A KISS TNC on a serial port (a Bluetooth serial port in practice): opening the port,
// the reader thread that turns its bytes into link events, and the serial RadioLink.
// Sending (kiss_encode, then write and flush under the port's lock) is the transmission's
// business.
#include "platform/serial_port.hpp"
#include "radio/kiss.hpp"
#include "radio/radio_link_event.hpp"
#include "radio/radio_types.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pelliton {

// 9600 baud, 8 data bits, no parity, 1 stop bit, no flow control, 200 ms time limit.
SerialSettings kiss_serial_settings();

struct SerialHandles {
  std::unique_ptr<SerialPort> writer;  // first handle: goes behind the link's lock
  std::unique_ptr<SerialPort> reader;  // second handle: the reader thread's alone
};

// Opens the port with the KISS settings and takes its second handle. Blocks: a Bluetooth
// serial port opens only once its Bluetooth connection is up, which takes seconds (up to
// the facility's carrier limit, 10 s on Linux); run it on the pool for blocking jobs.
// Nothing (ec says why; no text for the user) when the port is missing, busy, refuses the
// settings, never connects or can't be cloned; nothing stays open then.
std::optional<SerialHandles> serial_open(SerialPorts& ports, const std::string& name, std::error_code& ec);
std::optional<SerialHandles> serial_open(SerialPorts& ports, const std::string& name);

// Body of a link's reader thread: reads until the stop flag is seen (checked before and
// after every read; the link's release also wakes a read in progress) or a read fails with
// anything but a time-out, which is reported as one Failed event, sent once the handle is
// closed. Every data frame becomes a Data event; events for a receiver that is gone are
// dropped.
void serial_reader_thread(std::unique_ptr<SerialPort> reader, RadioEventSender events,
                          std::shared_ptr<std::atomic<bool>> stop);

// Starts serial_reader_thread on a detached thread of its own (default stack, no name).
// Throws std::system_error "failed to spawn thread: <error>" when none can be started,
// having released the handle and the sender.
void spawn_serial_reader(std::unique_ptr<SerialPort> reader, RadioEventSender events,
                         std::shared_ptr<std::atomic<bool>> stop);

// "<last piece of the port name after '/' or '.'> (KISS TNC)" and "kiss:<port name>".
std::string serial_link_name(std::string_view port);
std::string serial_link_id(std::string_view port);

// The whole opening of a serial link: serial_open, the event channel, the stop flag, the
// reader thread, and the link with the first handle behind its lock as the writer. Nothing
// when the port can't be used; throws like spawn_serial_reader. Blocks like serial_open:
// run it on the pool for blocking jobs.
std::optional<RadioLink> serial_link_open(SerialPorts& ports, const std::string& name);

}  // namespace pelliton
