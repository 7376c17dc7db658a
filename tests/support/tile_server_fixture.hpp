#pragma once
// A test fixture that runs the loopback tile server for each test, on the port that the
// build's tile origins point at; tests skip when the build points at real services.
// Tests using it need `RESOURCE_LOCK tile_server`, since the port is fixed.
#include <gtest/gtest.h>

#include <optional>

#include "support/tile_server.hpp"

namespace pelliton::test {

class TileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = TileServer::configured_port();
    if (!port) GTEST_SKIP() << "the build's tile origins are not a loopback server";
    server_.emplace(*port);
  }
  void TearDown() override { server_.reset(); }

  TileServer& server() { return *server_; }

 private:
  std::optional<TileServer> server_;
};

}  // namespace pelliton::test
