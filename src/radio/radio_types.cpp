#include "radio/radio_types.hpp"

namespace pelliton {

RadioLink& RadioLink::operator=(RadioLink&& other) noexcept {
  if (this != &other) {
    drop_radio_link(*this);
    name = std::move(other.name);
    id = std::move(other.id);
    events = std::move(other.events);
    writer = std::move(other.writer);
    reader = std::move(other.reader);
    stop = std::move(other.stop);
  }
  return *this;
}

RadioLink::~RadioLink() { drop_radio_link(*this); }

void drop_radio_link(RadioLink& link) {
  if (link.reader) link.reader->cancel();
  if (link.stop) link.stop->store(true);
  if (auto* ble = std::get_if<RadioWriter::Ble>(&link.writer.transport)) {
    ble->peripheral.reset();
    ble->characteristic = {};
  } else if (auto* serial = std::get_if<RadioWriter::Serial>(&link.writer.transport)) {
    // Wakes the reader thread out of its read and waits until it has closed its handle, so
    // that the port is free as soon as the link is (unless a write job still holds it). The
    // port itself is never swapped, so no lock is needed to reach it.
    if (serial->port && serial->port->port) serial->port->port->stop_readers(kSerialReaderReleaseLimit);
    serial->port.reset();
  }
  { RadioEventReceiver closed = std::move(link.events); }
  link.name.clear();
  link.name.shrink_to_fit();
  link.id.clear();
  link.id.shrink_to_fit();
  link.reader.reset();
  link.stop.reset();
}

void emit_radio_event(PageWindow& window, std::string_view type, const Json& data) {
  std::string script = "window.__radioEvent && window.__radioEvent(";
  script += json_string_value(type);
  script += ',';
  script += json_text(data);
  script += ')';
  window.eval(std::move(script));
}

void emit_radio_status(PageWindow& window, bool connected, std::string_view text) {
  emit_radio_event(window, "status", Json{{"connected", connected}, {"text", std::string(text)}});
}

}  // namespace pelliton
