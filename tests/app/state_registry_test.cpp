/*
 * Checks that StateRegistry holds one value per type: manage stores a value only when none of that
 * type is held yet and reports whether it did, and get tests false for a type never registered. A
 * registered radio command sender stays usable after the caller's copy is dropped.
 */
#include "app/state_registry.hpp"

#include "app/shell.hpp"
#include "radio/radio_types.hpp"
#include "tiles/tile_cache.hpp"

#include <gtest/gtest.h>

namespace pelliton {
namespace {

TEST(StateRegistry, KeepsTheFirstValueOfEachType) {
  StateRegistry reg;
  EXPECT_FALSE(reg.get<TileCacheRef>());
  auto first = std::make_shared<TileCache>("a", nullptr);
  auto second = std::make_shared<TileCache>("b", nullptr);
  EXPECT_TRUE(reg.manage<TileCacheRef>(first));
  EXPECT_FALSE(reg.manage<TileCacheRef>(second));
  EXPECT_EQ(reg.get<TileCacheRef>().value(), first);
  // A use count of 1 means the registry kept no copy of the pointer it refused.
  EXPECT_EQ(second.use_count(), 1);  // the refused value was dropped
  EXPECT_FALSE(reg.get<RadioCommandSender>());
}

TEST(StateRegistry, ARegisteredSenderKeepsTheChannelOpen) {
  StateRegistry reg;
  auto [tx, rx] = make_radio_command_channel();
  EXPECT_TRUE(reg.manage(std::move(tx)));
  auto sender = reg.get<RadioCommandSender>();
  ASSERT_TRUE(sender);
  EXPECT_FALSE(sender->send(RadioOp::connect()));
  // Dropping the local copy still leaves the registry's copy alive, so the channel is open and the
  // queued op can be received.
  sender.reset();
  EXPECT_EQ(rx.try_receive(), RadioOp::connect());
}

}  // namespace
}  // namespace pelliton
