// Prints the filled initialisation script for the page-side tests: argv[1] is the secret.
#include "app/init_script.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  using namespace pelliton;
  const std::string secret = argc > 1 ? argv[1] : std::string(64, '0');
  const std::string script =
      fill_secret_and_tile_base(fill_platform(init_script_template(), platform_name), secret, tile_base);
  std::fwrite(script.data(), 1, script.size(), stdout);
  return 0;
}
