/*
 * Tests HttpClient against the loopback tile server. The tests cover the status and body for any
 * status, a per-transfer body cap and a budget shared by all bodies in flight, the time limit,
 * cancellation, redirects allowed only to http, keeping idle connections, and teardown of client,
 * tile cache and Runtime with transfers hanging. Requests are coroutines, either run to completion
 * with run_sync on rt_ or started together with co_spawn or spawn. After each test the counters
 * live_transfers, body_bytes_in_flight and peak_body_bytes_in_flight show whether every transfer
 * and byte was released.
 */
#include "tiles/http_client.hpp"
#include "support/run_sync.hpp"

#include "common/runtime.hpp"
#include "tiles/scheme_server.hpp"
#include "tiles/tile_cache.hpp"
#include "support/tile_server_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>

#include <unistd.h>
#include <string>
#include <vector>

namespace pelliton {
namespace {

using namespace std::chrono_literals;
using test::TileResponse;
using test::wait_until;
using Clock = std::chrono::steady_clock;

using test::run_sync;

class HttpClientTest : public test::TileServerTest {
 protected:
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions cannot appear in a function
  // that returns a value.
  HttpClientRef make_client(std::chrono::milliseconds timeout = 30s) {
    std::string error;
    HttpClient::Options options;
    options.timeout = timeout;
    auto c = HttpClient::create(options, error);
    EXPECT_TRUE(c) << error;
    return c;
  }
  std::string url(const std::string& target) { return server().origin() + target; }
  // Blocks the test thread until the get completes on rt_.
  HttpResult get(HttpClient& c, const std::string& target) { return run_sync(rt_, c.get(url(target))); }

  Runtime rt_{2, 1};
};

TEST(HttpClientOptions, DefaultsAreTheProgramsOwn) {
  HttpClient::Options o;
  EXPECT_EQ(o.user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
            "Safari/605.1.15");
  // Checks the length as well as the text, so an added or dropped character is caught even where
  // the text comparison might be misread.
  EXPECT_EQ(o.user_agent.size(), 114u);
  EXPECT_EQ(o.timeout, 30s);
}

TEST_F(HttpClientTest, EveryRequestCarriesTheExactUserAgent) {
  server().set("/a", TileResponse::ok("a"));
  server().set("/r", TileResponse::redirect(url("/a")));
  auto c = make_client();
  EXPECT_EQ(get(*c, "/a").status, 200);
  // A direct request plus the two hops of the redirect make three requests, and the redirect hop
  // must carry the same agent.
  EXPECT_EQ(get(*c, "/r").status, 200);
  auto agents = server().user_agents();
  ASSERT_EQ(agents.size(), 3u);
  for (const auto& ua : agents) EXPECT_EQ(ua, HttpClient::Options{}.user_agent);
}

TEST_F(HttpClientTest, GivesStatusAndWholeBodyWhateverTheStatus) {
  // The explicit length keeps the embedded zero bytes that a C-string constructor would stop at.
  std::string binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  std::string big(1 << 20, '\0');
  // Fills 1 MiB with values from 0 to 250 (i * 7919 mod 251), so any dropped or reordered chunk
  // changes the body.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  struct Case {
    int status;
    std::string body;
  };
  // Error statuses come back as status and body without an error; r.error is meant only for
  // transport failures.
  const Case cases[] = {{200, binary}, {200, big}, {203, "x"}, {404, "not here"}, {500, binary}, {503, big}};
  auto c = make_client();
  int n = 0;
  for (const auto& k : cases) {
    std::string target = "/case/" + std::to_string(n++);
    server().set(target, TileResponse::with_status(k.status, k.body));
    auto r = get(*c, target);
    SCOPED_TRACE(target);
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
  }
}

TEST_F(HttpClientTest, EmptyBodyIsNotAnError) {
  server().set("/empty", TileResponse::empty(200));
  auto r = get(*make_client(), "/empty");
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpClientTest, TruncatedBodyIsAnError) {
  // The body announces 5000 bytes but sends only 1000. The short body must be an error in
  // http_error_category, not a success.
  server().set("/cut", TileResponse::truncated(std::string(1000, 'x'), 5000));
  auto r = get(*make_client(), "/cut");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.error.category(), http_error_category());
}

TEST_F(HttpClientTest, BodyOverTheCapFailsTheTransfer) {
  struct Case {
    const char* target;
    TileResponse response;
    bool fails;
  };
  // With max_body at 1000: exactly 1000 passes and 1001 fails. An announced length of 1 GiB fails,
  // and so does a body that never ends.
  const Case cases[] = {
      {"/at-cap", TileResponse::ok(std::string(1000, 'a')), false},
      {"/over-cap", TileResponse::ok(std::string(1001, 'a')), true},
      {"/announced-over-cap", TileResponse::truncated("x", 1u << 30), true},
      {"/endless", TileResponse::endless(), true},
  };
  std::string error;
  HttpClient::Options options;
  options.max_body = 1000;
  auto c = HttpClient::create(options, error);
  ASSERT_TRUE(c) << error;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    server().set(k.target, k.response);
    auto r = get(*c, k.target);
    if (k.fails) {
      EXPECT_EQ(r.error, http_body_too_large_error()) << r.error.message();
    } else {
      EXPECT_FALSE(r.error) << r.error.message();
      EXPECT_EQ(r.body.size(), 1000u);
    }
  }
  // No transfer stays alive after its failure.
  EXPECT_EQ(c->live_transfers(), 0u);
}

TEST_F(HttpClientTest, EndlessBodyStopsAtTheDefaultCap) {
  // The defaults are 8 MiB per body and 32 MiB for all bodies in flight together.
  EXPECT_EQ(HttpClient::Options{}.max_body, 8u << 20);
  EXPECT_EQ(HttpClient::Options{}.max_bodies_in_flight, 32u << 20);
  server().set("/endless", TileResponse::endless());
  auto c = make_client();
  auto r = get(*c, "/endless");
  EXPECT_EQ(r.error, http_body_too_large_error()) << r.error.message();
  EXPECT_EQ(r.body, "");  // what had arrived is let go with the transfer
  // The peak may reach but never exceed the one body's cap. It drops back to 0 once the transfer
  // is let go.
  EXPECT_LE(c->peak_body_bytes_in_flight(), 8u << 20);
  EXPECT_EQ(c->body_bytes_in_flight(), 0u);
}

// One body may not take more than the budget of all bodies in flight, even below its own
// cap; a body that fits passes.
TEST_F(HttpClientTest, BodyBeyondTheBudgetFailsBelowItsCap) {
  std::string error;
  HttpClient::Options options;
  options.max_body = 1 << 20;
  // A 256 KiB budget (262144 bytes) under a 1 MiB cap: 200000 fits, and 300000 exceeds the budget
  // while staying under the cap.
  options.max_bodies_in_flight = 256 << 10;
  auto c = HttpClient::create(options, error);
  ASSERT_TRUE(c) << error;
  server().set("/fits", TileResponse::ok(std::string(200000, 'f')));
  server().set("/too-big", TileResponse::ok(std::string(300000, 'b')));
  server().set("/endless", TileResponse::endless());
  EXPECT_EQ(get(*c, "/fits").body.size(), 200000u);
  for (const char* target : {"/too-big", "/endless"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(*c, target).error, http_body_too_large_error());
  }
  EXPECT_LE(c->peak_body_bytes_in_flight(), 256u << 10);
  // The peak lies between the passing body's 200000 bytes and the 262144-byte budget.
  EXPECT_GE(c->peak_body_bytes_in_flight(), 200000u);
  EXPECT_EQ(c->body_bytes_in_flight(), 0u);
}

// Many endless bodies at once, with the program's own caps: together they never hold more
// than the budget, each fails as too large, and the budget is whole again afterwards.
TEST_F(HttpClientTest, ManyEndlessBodiesAtOnceShareOneBudget) {
  // Sixteen bodies at the 8 MiB cap could hold 128 MiB together, well above the 32 MiB budget, so
  // the budget is what limits them.
  constexpr int n = 16;
  const HttpClient::Options defaults;
  server().set("/endless", TileResponse::endless());
  server().set("/tile", TileResponse::ok(std::string(50000, 't')));
  auto c = make_client();
  std::vector<std::future<HttpResult>> results;
  for (int i = 0; i < n; ++i)
    results.push_back(asio::co_spawn(rt_.executor(), c->get(url("/endless")), asio::use_future));
  for (auto& f : results) {
    auto r = f.get();
    EXPECT_EQ(r.error, http_body_too_large_error()) << r.error.message();
    EXPECT_EQ(r.body, "");
  }
  EXPECT_LE(c->peak_body_bytes_in_flight(), defaults.max_bodies_in_flight);
  EXPECT_GT(c->peak_body_bytes_in_flight(), 0u);
  EXPECT_EQ(c->body_bytes_in_flight(), 0u);
  EXPECT_EQ(c->live_transfers(), 0u);
  // A later transfer can still receive 50000 bytes, showing the budget was given back in full.
  EXPECT_EQ(get(*c, "/tile").body.size(), 50000u);
}

TEST_F(HttpClientTest, HangingRequestFailsWithTheTimeOutAfterTheLimit) {
  server().set("/hang", TileResponse::hang());
  auto c = make_client(300ms);
  auto t0 = Clock::now();
  auto r = get(*c, "/hang");
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.error, http_timeout_error()) << r.error.message();
  // The elapsed time must be at least the limit and well under the 30 s default.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(c->live_transfers(), 0u);
}

TEST_F(HttpClientTest, CancellationAbortsTheTransferAndFreesIt) {
  server().set("/hang", TileResponse::hang());
  auto c = make_client();  // 30 s: only the cancellation can end it early
  // The client and URL are coroutine parameters taken by value, so the coroutine frame owns them
  // for as long as it runs.
  auto task = spawn(rt_.executor(), [](HttpClientRef client, std::string u) -> awaitable<long> {
    auto r = co_await client->get(u);
    co_return r.status;
  }(c, url("/hang")));
  // Cancels only once the server holds the request, so the cancellation meets a live transfer.
  ASSERT_TRUE(wait_until([&] { return server().hanging() == 1; }));
  EXPECT_EQ(c->live_transfers(), 1u);
  auto t0 = Clock::now();
  task.cancel();
  auto result = run_sync(rt_, task.join());
  EXPECT_EQ(result, std::nullopt);  // ended by the cancellation, not with a result
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(c->live_transfers(), 0u);
  // The aborted connection is closed, not kept for reuse.
  EXPECT_TRUE(wait_until([&] { return server().open_connections() == 0; }));
}

TEST_F(HttpClientTest, RedirectToHttpIsFollowed) {
  server().set("/moved", TileResponse::redirect(url("/tile"), 301));
  server().set("/tile", TileResponse::ok("tile bytes"));
  auto r = get(*make_client(), "/moved");
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "tile bytes");
  // Each target is requested once: the redirect is followed exactly one time.
  EXPECT_EQ(server().requests("/moved"), 1u);
  EXPECT_EQ(server().requests("/tile"), 1u);
}

TEST_F(HttpClientTest, RedirectToOtherSchemesIsRefused) {
  auto c = make_client();
  const std::string places[] = {"file:///etc/passwd", "ftp://127.0.0.1:" + std::to_string(server().port()) + "/x",
                                "dict://127.0.0.1:" + std::to_string(server().port()) + "/x"};
  int n = 0;
  for (const auto& place : places) {
    std::string target = "/bad/" + std::to_string(n++);
    server().set(target, TileResponse::redirect(place));
    auto r = get(*c, target);
    SCOPED_TRACE(place);
    EXPECT_TRUE(r.error);
    // The body holds none of the redirect target's text.
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
  // Three requests in all, one for each first hop.
  EXPECT_EQ(server().total_requests(), 3u);  // nothing reached the server on the second hop
}

TEST_F(HttpClientTest, ConnectionRefusedIsAnError) {
  // The temporary server takes a free port and is destroyed at the end of the statement, leaving
  // nothing listening there.
  uint16_t closed_port = test::TileServer(0).port();  // was free a moment ago, and is again
  auto c = make_client();
  auto r = run_sync(rt_, c->get("http://127.0.0.1:" + std::to_string(closed_port) + "/t"));
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.status, 0);
}

TEST_F(HttpClientTest, ConcurrentGetsAllComplete) {
  constexpr int n = 64;
  for (int i = 0; i < n; ++i)
    server().set("/c/" + std::to_string(i),
                 TileResponse::ok("body " + std::to_string(i)).after(std::chrono::milliseconds(i % 4 * 20)));
  auto c = make_client();
  std::vector<std::future<HttpResult>> results;
  for (int i = 0; i < n; ++i)
    results.push_back(asio::co_spawn(rt_.executor(), c->get(url("/c/" + std::to_string(i))), asio::use_future));
  for (int i = 0; i < n; ++i) {
    auto r = results[i].get();
    EXPECT_FALSE(r.error) << i << ": " << r.error.message();
    EXPECT_EQ(r.body, "body " + std::to_string(i));
  }
  EXPECT_EQ(server().total_requests(), static_cast<size_t>(n));
}

TEST_F(HttpClientTest, KeepsAtMostSixIdleConnections) {
  constexpr int n = 20;
  server().set("/slow", TileResponse::ok("x").after(200ms));
  auto c = make_client();
  std::vector<std::future<HttpResult>> results;
  for (int i = 0; i < n; ++i) results.push_back(asio::co_spawn(rt_.executor(), c->get(url("/slow")), asio::use_future));
  for (auto& f : results) EXPECT_EQ(f.get().status, 200);
  // Twenty 200 ms requests at once open many connections. Afterwards at most six stay open as idle
  // connections.
  EXPECT_TRUE(wait_until([&] { return server().open_connections() <= 6; }));
  EXPECT_GE(server().open_connections(), 1u);  // idle connections stay for reuse
}

TEST_F(HttpClientTest, HangingDownloadsOccupyNoWorker) {
  constexpr size_t hung = 200;
  server().set("/hang", TileResponse::hang());
  server().set("/tile", TileResponse::ok("tile"));
  auto c = make_client();
  std::vector<JoinHandle<long>> tasks;
  for (size_t i = 0; i < hung; ++i)
    tasks.push_back(spawn(rt_.executor(), [](HttpClientRef client, std::string u) -> awaitable<long> {
      co_return (co_await client->get(u)).status;
    }(c, url("/hang"))));
  // All 200 requests are held by the server before the extra request is made.
  ASSERT_TRUE(wait_until([&] { return server().hanging() == hung; }));
  // Two workers, 200 downloads hanging: another request is still served.
  auto r = get(*c, "/tile");
  EXPECT_EQ(r.body, "tile");
  // The 200 hanging transfers are still live after the extra request completed.
  EXPECT_EQ(c->live_transfers(), hung);
  for (auto& t : tasks) t.cancel();
  // Each cancelled task ends with nullopt, and then no transfer remains.
  for (auto& t : tasks) EXPECT_EQ(run_sync(rt_, t.join()), std::nullopt);
  EXPECT_EQ(c->live_transfers(), 0u);
}

TEST_F(HttpClientTest, ReleasingTheClientAbortsItsTransfers) {
  server().set("/hang", TileResponse::hang());
  auto c = make_client();
  std::vector<JoinHandle<long>> tasks;
  for (int i = 0; i < 20; ++i)
    tasks.push_back(spawn(rt_.executor(), [](std::shared_ptr<HttpClient> client, std::string u) -> awaitable<long> {
      auto aw = client->get(std::move(u));
      // After this reset the test's c is the only owner, so resetting c destroys the client while
      // the gets are still pending.
      client.reset();  // the pending get alone holds nothing of the client
      co_return (co_await std::move(aw)).status;
    }(c, url("/hang"))));
  ASSERT_TRUE(wait_until([&] { return server().hanging() == 20; }));
  std::weak_ptr<HttpClient> weak = c;
  c.reset();  // the destructor aborts the transfers and joins the curl thread
  // The weak pointer expiring shows that no pending get kept the client alive.
  EXPECT_TRUE(weak.expired());
  for (auto& t : tasks) EXPECT_EQ(run_sync(rt_, t.join()), std::nullopt);  // aborted, no result
  EXPECT_TRUE(wait_until([&] { return server().hanging() == 0; }));
}

// The program's teardown with downloads in flight: the client is shut down before the
// runtime; every task ends, every reference to the cache goes, nothing touches freed memory.
TEST_F(HttpClientTest, ShutdownWithTwoHundredDownloadsHanging) {
  // The test needs the tile cache's origins to point at the loopback server, so it skips
  // otherwise.
  if (!test::TileServer::configured_port()) GTEST_SKIP() << "tile origins are not the loopback server";
  server().set_default(TileResponse::hang());
  auto rt = std::make_unique<Runtime>(2, 1);
  std::string error;
  // A scratch cache directory named with the process id.
  auto scratch = std::filesystem::temp_directory_path() / ("http-shutdown-" + std::to_string(::getpid()));
  auto cache = create_tile_cache(scratch / "vytiles", error);
  ASSERT_TRUE(cache) << error;
  std::vector<std::future<SchemeResponse>> answers;
  for (int i = 0; i < 200; ++i)
    answers.push_back(
        asio::co_spawn(rt->executor(), serve_tile(cache, "/t/usat/12/" + std::to_string(i) + "/7"), asio::use_future));
  ASSERT_TRUE(wait_until([&] { return server().hanging() == 200; }));

  const auto t0 = Clock::now();
  cache->client->shutdown();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(cache->client->live_transfers(), 0u);
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    // Each serve_tile future ends by throwing std::system_error, not with an answer.
    EXPECT_THROW(a.get(), std::system_error);  // the aborted download ends its task
  }
  std::weak_ptr<TileCache> weak = cache;
  cache.reset();
  // With every task finished, the test's reference was the last one to the cache.
  EXPECT_TRUE(weak.expired());
  // The runtime is destroyed only after the client has been shut down and the cache released.
  rt.reset();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  EXPECT_TRUE(wait_until([&] { return server().hanging() == 0; }));
}

// Either teardown order is safe with downloads in flight. The runtime first: its
// destruction ends the transfers of the tasks awaiting them there and nothing is posted
// to it afterwards. The client first: every task ends aborted, then the runtime goes.
TEST_F(HttpClientTest, TeardownInEitherOrderWithDownloadsInFlight) {
  // runtime_then_cache destroys the runtime first and waits for the transfers to end.
  // tasks_hold_the_cache drops the test's reference first, so the task frames hold the last one.
  // client_then_runtime shuts the client down before anything is destroyed.
  enum class Order { runtime_then_cache, tasks_hold_the_cache, client_then_runtime };
  struct Case {
    const char* name;
    Order order;
  };
  const Case cases[] = {
      {"runtime, then the cache and its client", Order::runtime_then_cache},
      {"runtime, whose tasks hold the last reference to the cache", Order::tasks_hold_the_cache},
      {"client shut down, then the cache, then the runtime", Order::client_then_runtime},
  };
  constexpr int n = 16;
  server().set_default(TileResponse::hang());
  // Every case reuses the same scratch path; it is removed once all cases are done.
  const auto scratch = std::filesystem::temp_directory_path() / ("http-teardown-" + std::to_string(::getpid()));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto rt = std::make_unique<Runtime>(2, 1);
    std::string error;
    auto cache = create_tile_cache(scratch / "vytiles", error);
    ASSERT_TRUE(cache) << error;
    std::vector<std::future<SchemeResponse>> answers;
    for (int i = 0; i < n; ++i)
      answers.push_back(asio::co_spawn(rt->executor(), serve_tile(cache, "/t/usat/12/" + std::to_string(i) + "/9"),
                                       asio::use_future));
    ASSERT_TRUE(wait_until([&] { return server().hanging() == static_cast<size_t>(n); }));
    const std::weak_ptr<TileCache> weak = cache;
    // Tracks the client separately, since in each order it must go together with the cache.
    const std::weak_ptr<HttpClient> weak_client = cache->client;
    switch (k.order) {
      case Order::runtime_then_cache:
        rt.reset();
        EXPECT_TRUE(wait_until([&] { return cache->client->live_transfers() == 0; }));
        cache.reset();
        break;
      case Order::tasks_hold_the_cache:
        cache.reset();
        rt.reset();  // the last task's frame releases the cache, whose client joins its thread
        break;
      case Order::client_then_runtime:
        cache->client->shutdown();
        EXPECT_EQ(cache->client->live_transfers(), 0u);
        for (auto& a : answers) ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
        cache.reset();
        rt.reset();
        break;
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(weak_client.expired());
    for (auto& a : answers) {
      // By now every future must already be ready, with an exception rather than an answer.
      ASSERT_EQ(a.wait_for(0s), std::future_status::ready);
      EXPECT_ANY_THROW(a.get());  // aborted, or dropped with its runtime: no answer
    }
    // The server must see every hanging connection closed before the next case starts.
    EXPECT_TRUE(wait_until([&] { return server().hanging() == 0; }));
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
}

}  // namespace
}  // namespace pelliton
