/*
 * Tests for bridge_invoke_handler, which takes "bridge" invocations from the app's own page and
 * turns their JSON into radio commands, tile tasks or file answers, rejecting anything else. The
 * fixture gives each test a fake shell app whose state registry holds a tile cache under a
 * temporary directory and the sending end of a radio command channel. The test keeps the receiving
 * end and drains it to see which RadioOps an invocation sent. Tile and file answers are read back
 * as the scripts recorded on the fake main window.
 */
#include "app/bridge.hpp"

#include "fake_shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace pelliton {
namespace {

namespace fs = std::filesystem;
using Kind = InvokeAnswer::Kind;

class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    // The process id in the name keeps test processes running at the same time from sharing one
    // cache directory.
    root_ = fs::temp_directory_path() / ("bridge-test-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    cache_ = std::make_shared<TileCache>(root_, nullptr);
    auto [tx, rx] = make_radio_command_channel();
    receiver_ = std::move(rx);
    // The handler needs both pieces of state registered, the cache and the radio sender (see
    // WithoutRegisteredStateTheInvocationIsRejected).
    EXPECT_TRUE(app_.state().manage(cache_));
    EXPECT_TRUE(app_.state().manage(std::move(tx)));
  }
  ~Bridge() override {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The one source the handler accepts: the main window, the top frame (true) and the page origin.
  InvocationSource own_page() const { return {app_.main, true, std::string(page_origin)}; }

  InvokeAnswer invoke(const std::string& channel_json, const std::string& msg_json) {
    return invoke_raw("{\"channel\":" + channel_json + ",\"msg\":" + msg_json + "}");
  }
  // Lets tests send malformed argument text or another command name.
  InvokeAnswer invoke_raw(std::string args, std::string command = "bridge") {
    return bridge_invoke_handler(app_, Invocation{std::move(command), own_page(), std::move(args)});
  }

  // Drains without blocking, in the order sent; an empty result means the invocation sent no
  // command.
  std::vector<RadioOp> radio_ops() {
    std::vector<RadioOp> ops;
    while (auto op = receiver_.try_receive()) ops.push_back(std::move(*op));
    return ops;
  }

  fs::path root_;
  test::FakeShellApp app_;
  TileCacheRef cache_;
  RadioCommandReceiver receiver_;
};

TEST_F(Bridge, RadioMessagesBecomeRadioOpsInOrder) {
  struct Case {
    std::string channel, msg;
    std::vector<RadioOp> ops;
  };
  // Only the exact channel "radio" with an exact op name acts; disconnect ignores its frame, and
  // every malformed or missing frame sends nothing.
  const Case cases[] = {
      {R"("radio")", R"({"op":"connect"})", {RadioOp::connect()}},
      {R"("radio")", R"({"op":"disconnect","frame":"AAEC"})", {RadioOp::disconnect()}},
      {R"("radio")", R"({"op":"send","frame":""})", {RadioOp::send({})}},
      {R"("radio")", R"({"op":"send","frame":"AAEC"})", {RadioOp::send({0, 1, 2})}},
      {R"("radio")", R"({"op":"send","frame":"AA EC"})", {}},
      {R"("radio")", R"({"op":"send","frame":"QQ"})", {}},
      {R"("radio")", R"({"op":"send","frame":"_-8="})", {}},
      {R"("radio")", R"({"op":"send","frame":"AAEC\n"})", {}},
      {R"("radio")", R"({"op":"send","frame":[0,1]})", {}},
      {R"("radio")", R"({"op":"send"})", {}},
      {R"("radio")", R"({"op":"Connect"})", {}},
      {R"("radio")", R"({"op":"connect "})", {}},
      {R"("radio")", R"({"op":1})", {}},
      {R"("radio")", R"({"Op":"connect"})", {}},
      {R"("radio")", R"([{"op":"connect"}])", {}},
      {R"("radio")", R"("connect")", {}},
      {R"("radio")", R"(null)", {}},
      {R"("Radio")", R"({"op":"connect"})", {}},
      {R"("radio ")", R"({"op":"connect"})", {}},
      {R"("vyNotify")", R"({"op":"connect"})", {}},
      {R"("")", R"({"op":"connect"})", {}},
  };
  for (const auto& c : cases) {
    const auto answer = invoke(c.channel, c.msg);
    // Every radio message answers Null, whether or not it sent an op, so the page never sees an
    // error from it.
    EXPECT_EQ(answer.kind, Kind::Null) << c.channel << " " << c.msg;
    EXPECT_EQ(radio_ops(), c.ops) << c.channel << " " << c.msg;
  }
  EXPECT_TRUE(app_.take_dialogs().empty());
  EXPECT_TRUE(app_.main->scripts().empty());
}

TEST_F(Bridge, AClosedRadioChannelDropsTheCommandSilently) {
  // Assigning an empty receiver drops the one paired with the registered sender, so the send has
  // nowhere to go.
  receiver_ = RadioCommandReceiver();
  EXPECT_EQ(invoke(R"("radio")", R"({"op":"connect"})").kind, Kind::Null);
}

TEST_F(Bridge, OnlyTheBridgeCommandFromTheOwnPageWithItsArgumentsIsTaken) {
  // A near or different command name is NotHandled, not Rejected.
  EXPECT_EQ(invoke_raw(R"({"channel":"radio","msg":{"op":"connect"}})", "Bridge").kind, Kind::NotHandled);
  EXPECT_EQ(invoke_raw(R"({"channel":"radio","msg":{"op":"connect"}})", "bridge ").kind, Kind::NotHandled);
  EXPECT_EQ(invoke_raw(R"({"channel":"radio","msg":{"op":"connect"}})", "plugin:app|version").kind, Kind::NotHandled);

  const std::string args = R"({"channel":"radio","msg":{"op":"connect"}})";
  auto other_window = std::make_shared<test::RecordingWindow>("other");
  // Each entry fails exactly one check: no window, another window, a subframe, or an origin that
  // only resembles the page's.
  const InvocationSource foreign[] = {
      {nullptr, true, std::string(page_origin)},
      {other_window, true, std::string(page_origin)},
      {app_.main, false, std::string(page_origin)},             // a frame inside the page
      {app_.main, true, "https://example.com"},                  // navigated away
      {app_.main, true, "app://localhost.example.com"},
      {app_.main, true, "app://localhost:8080"},
      {app_.main, true, "null"},
      {app_.main, true, ""},
  };
  for (const auto& source : foreign) {
    const auto answer = bridge_invoke_handler(app_, Invocation{"bridge", source, args});
    EXPECT_EQ(answer.kind, Kind::Rejected) << source.origin;
    EXPECT_FALSE(answer.error.empty());
  }

  // Arguments without a string channel or a msg, and anything that is not a JSON object, are
  // rejected.
  for (const std::string bad : {R"({"msg":{"op":"connect"}})", R"({"channel":5,"msg":{"op":"connect"}})",
                                R"({"channel":null,"msg":{"op":"connect"}})", R"({"channel":"radio"})",
                                R"([])", R"("radio")", "", "{"}) {
    EXPECT_EQ(invoke_raw(bad).kind, Kind::Rejected) << bad;
  }
  EXPECT_TRUE(radio_ops().empty());

  // A msg of null is there, and every field of it reads as null.
  EXPECT_EQ(invoke_raw(R"({"channel":"radio","msg":null})").kind, Kind::Null);
}

TEST_F(Bridge, AMessageOfAnyDepthIsTaken) {
  // The argument object adds one level around msg: 127 levels of msg made 128 in all.
  for (const size_t depth : {127, 128, 100'000}) {
    const std::string nested = std::string(depth, '[') + "1" + std::string(depth, ']');
    EXPECT_EQ(invoke(R"("radio")", nested).kind, Kind::Null) << depth;
    std::string deep_send = R"({"op":"send","frame":"AQI=","x":)" + nested + "}";
    EXPECT_EQ(invoke(R"("radio")", deep_send).kind, Kind::Null) << depth;
  }
  const auto ops = radio_ops();
  // Three ops, one per depth, all from deep_send: an array as msg sends nothing.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops.back(), RadioOp::send({1, 2}));
}

TEST_F(Bridge, WithoutRegisteredStateTheInvocationIsRejected) {
  test::FakeShellApp bare;
  const Invocation inv{"bridge", {bare.main, true, std::string(page_origin)},
                       R"({"channel":"radio","msg":{"op":"connect"}})"};
  const auto answer = bridge_invoke_handler(bare, inv);
  EXPECT_EQ(answer.kind, Kind::Rejected);
  // The error names the first missing state; the cache is checked before the radio sender.
  EXPECT_NE(answer.error.find("cache"), std::string::npos);

  (void)bare.state().manage(cache_);
  const auto second = bridge_invoke_handler(bare, inv);
  EXPECT_EQ(second.kind, Kind::Rejected);
  EXPECT_NE(second.error.find("radio"), std::string::npos);
}

// Two string coordinates are kept, "a" and "b/c", so the total is 2. Neither splits into three
// pieces. The first task counts done=1, which is neither a multiple of 12 nor the total, so it
// reports nothing. The second reaches done == total and reports progress, then settle counts 2
// failed.
TEST_F(Bridge, TilesMessagesStartATaskWithTheReadFields) {
  // Only the string coordinates are handed on, and the request id 7.0 reads as 0. The
  // coordinates don't parse, so each fails without a download.
  ASSERT_EQ(invoke(R"("tiles")", R"({"op":"cache","reqId":7.0,"base":"usat","coords":["a",1,null,"b/c",{}]})").kind,
            Kind::Null);
  // The task runs on the runtime, so the scripts are awaited, not read at once.
  auto scripts = app_.main->wait_for(2);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], R"(window.__tileEvent && window.__tileEvent(0,"progress",{"done":2,"failed":2,"total":2}))");
  EXPECT_EQ(scripts[1], R"(window.__tileEvent && window.__tileEvent(0,"done",{"failed":2,"noImagery":0,"saved":0}))");
}

TEST_F(Bridge, TwoTilesInvocationsWithOneRequestIdAreTwoTasks) {
  // The same reqId twice still starts two tasks, each answering with an empty cache's counts.
  ASSERT_EQ(invoke(R"("tiles")", R"({"op":"info","reqId":-4})").kind, Kind::Null);
  ASSERT_EQ(invoke(R"("tiles")", R"({"op":"info","reqId":-4})").kind, Kind::Null);
  const auto scripts = app_.main->wait_for(2);
  ASSERT_EQ(scripts.size(), 2u);
  for (const auto& s : scripts) {
    EXPECT_EQ(s, R"(window.__tileEvent && window.__tileEvent(-4,"done",{"bytes":0,"count":0}))");
  }
}

TEST_F(Bridge, AFilesMessageWithoutDataIsAnsweredAtOnce) {
  // None of these has data the handler takes. A reqId is read only as a number, so "3" as a string
  // reads as 0. Each is answered before the call returns, so the scripts are read without waiting.
  for (const std::string msg : {R"(null)", R"([])", R"({"reqId":3,"data":"QQ"})", R"({"reqId":"3","data":5})"}) {
    ASSERT_EQ(invoke(R"("files")", msg).kind, Kind::Null);
  }
  EXPECT_EQ(app_.main->scripts(),
            (std::vector<std::string>{"window.__fileEvent&&window.__fileEvent(0,false,'Nothing to save.')",
                                      "window.__fileEvent&&window.__fileEvent(0,false,'Nothing to save.')",
                                      "window.__fileEvent&&window.__fileEvent(3,false,'Nothing to save.')",
                                      "window.__fileEvent&&window.__fileEvent(0,false,'Nothing to save.')"}));
  EXPECT_TRUE(app_.take_dialogs().empty());
}

// coords_item returns the text of String-kind values only; a number with the same text, or a
// default JsonValue, gives nothing.
TEST(CoordsItem, OnlyStringsCount) {
  JsonValue s, n;
  s.kind = JsonValue::Kind::String;
  s.text = "5/1/2";
  n.kind = JsonValue::Kind::Number;
  n.text = "5";
  EXPECT_EQ(coords_item(s), "5/1/2");
  EXPECT_EQ(coords_item(n), std::nullopt);
  EXPECT_EQ(coords_item(JsonValue{}), std::nullopt);
}

}  // namespace
}  // namespace pelliton
