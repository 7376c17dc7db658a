#pragma once
// A loopback HTTP/1.1 server standing in for the tile services in tests and benchmarks.
// It runs on a thread of its own; per request target it answers with a chosen status and
// body, a redirect, a truncated body, or holds the connection without answering ("hang")
// until the client goes away or the server stops. It counts requests per target and
// records each request's User-Agent.
#include "support/wait_until.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelliton::test {

struct TileResponse {
  enum class Kind { reply, redirect, hang, truncated, endless };
  Kind kind = Kind::reply;
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::string location;              // redirect: the Location header
  uint64_t declared_length = 0;      // truncated: the Content-Length sent (more than the body)
  std::chrono::milliseconds delay{0};  // wait this long before answering

  static TileResponse ok(std::string body, std::string content_type = "image/png");
  static TileResponse with_status(int status, std::string body = {},
                                  std::string content_type = "application/octet-stream");
  static TileResponse empty(int status = 200);
  static TileResponse redirect(std::string location, int status = 302);
  static TileResponse hang();
  // Announces `declared_length` bytes, sends `body` (shorter), then closes the connection.
  static TileResponse truncated(std::string body, uint64_t declared_length);
  // Status 200 without a length, then body bytes without end until the client goes away.
  static TileResponse endless();
  TileResponse after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

class TileServer {
 public:
  // The port that the build's tile origins point at, when they are loopback http origins
  // sharing one port (the test build); nothing otherwise.
  static std::optional<uint16_t> configured_port();

  // Listens on 127.0.0.1:`port` (0: any free port). Throws std::system_error when the port
  // cannot be had.
  explicit TileServer(uint16_t port);
  // Stops: every connection is closed, held ones included.
  ~TileServer();
  TileServer(const TileServer&) = delete;
  TileServer& operator=(const TileServer&) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const;  // http://127.0.0.1:<port>

  // `target` is the request target as sent: the path with its query, if any.
  void set(std::string target, TileResponse response);
  // For targets without a response of their own; the handler is consulted first.
  void set_handler(std::function<std::optional<TileResponse>(std::string_view target)> handler);
  void set_default(TileResponse response);  // initially 404 with an empty body

  std::size_t requests(std::string_view target) const;
  std::size_t total_requests() const;
  std::vector<std::string> targets() const;      // in arrival order
  std::vector<std::string> user_agents() const;  // in arrival order; "" when none was sent
  std::size_t hanging() const;                   // requests held right now
  std::size_t open_connections() const;

 private:
  struct Connection;
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> c);
  TileResponse pick(const std::string& target);

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::set<std::shared_ptr<Connection>> connections_;  // io thread only
  std::thread thread_;

  mutable std::mutex m_;  // guards everything below
  std::map<std::string, TileResponse, std::less<>> routes_;
  std::function<std::optional<TileResponse>(std::string_view)> handler_;
  TileResponse default_ = TileResponse::empty(404);
  std::map<std::string, std::size_t, std::less<>> counts_;
  std::vector<std::string> targets_;
  std::vector<std::string> user_agents_;
  std::size_t hanging_ = 0;
  std::size_t open_ = 0;
};


}  // namespace pelliton::test
