// The program's entry and the one place that wires it: the Linux host's shell, Bluetooth LE
// central and serial ports, handed to start-up.
#include "app/program.hpp"
#include "linux/bluez/bluez_central.hpp"
#include "linux/gtk/gtk_shell.hpp"
#include "linux/serial/serial_ports_linux.hpp"

#include <memory>

int main() {
  pelliton::RadioPlatform radio;
  radio.make_central = [] { return pelliton::make_bluez_central(); };
  radio.make_serial_ports = []() -> std::shared_ptr<pelliton::SerialPorts> {
    return std::make_shared<pelliton::LinuxSerialPorts>();
  };
  auto shell = pelliton::gtk::make_shell_builder();
  return pelliton::run_pelliton(*shell, pelliton::default_setup_deps(std::move(radio)));
}
