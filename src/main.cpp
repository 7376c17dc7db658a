// The program's entry: start-up on the GTK + WebKitGTK shell does everything.
#include "app/program.hpp"
#include "platform/linux/gtk_shell.hpp"

int main() {
  auto shell = pelliton::gtk::make_shell_builder();
  return pelliton::run_pelliton(*shell);
}
