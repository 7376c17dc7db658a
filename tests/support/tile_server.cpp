/*
 * Serves HTTP/1.1 on the loopback address from one io thread, answering each request with a
 * response chosen for its target. The constructor binds the acceptor and spawns accept_loop before
 * that thread starts `io_.run()`. accept_loop wraps each new socket in a Connection, keeps it in
 * `connections_` and spawns serve for it. serve parses each request head, records the target and
 * User-Agent under `m_`, asks pick for a response and writes it according to its kind.
 * `connections_` is touched only on the io thread, while `m_` guards the routes and counters that
 * test threads read and set. The destructor posts the closing of the acceptor and every socket
 * onto that thread, so each coroutine ends and `run()` returns.
 */
#include "support/tile_server.hpp"

#include "build_config.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace pelliton::test {

namespace {

using asio::ip::tcp;
// Completion token that hands back the error as the first tuple element instead of throwing, so
// every awaited operation below checks `ec` itself.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

std::optional<uint16_t> loopback_port(std::string_view origin) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (origin.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto digits = origin.substr(prefix.size());
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// Unknown codes get the word "Status", so the status line stays well formed.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Only `line` is lowercased, so `name` must be passed in lowercase: "User-Agent: x" matches
// "user-agent:".
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

// Also drops a trailing '\r' left over from the line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

TileResponse TileResponse::ok(std::string body, std::string content_type) {
  return with_status(200, std::move(body), std::move(content_type));
}

TileResponse TileResponse::with_status(int status, std::string body, std::string content_type) {
  TileResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

TileResponse TileResponse::empty(int status) { return with_status(status); }

TileResponse TileResponse::redirect(std::string location, int status) {
  TileResponse r;
  r.kind = Kind::redirect;
  r.status = status;
  r.location = std::move(location);
  return r;
}

TileResponse TileResponse::hang() {
  TileResponse r;
  r.kind = Kind::hang;
  return r;
}

TileResponse TileResponse::truncated(std::string body, uint64_t declared_length) {
  TileResponse r;
  r.kind = Kind::truncated;
  r.body = std::move(body);
  // The announced length always exceeds what is sent: body "abc" with 2 declared announces 4.
  r.declared_length = std::max<uint64_t>(declared_length, r.body.size() + 1);
  return r;
}

TileResponse TileResponse::endless() {
  TileResponse r;
  r.kind = Kind::endless;
  return r;
}

struct TileServer::Connection {
  explicit Connection(asio::io_context& io) : socket(io), timer(io) {}
  tcp::socket socket;
  asio::steady_timer timer;
};

// All three origins must parse as loopback origins and name one port; otherwise there is no port.
std::optional<uint16_t> TileServer::configured_port() {
  auto port = loopback_port(build::national_map_origin);
  if (!port || loopback_port(build::world_origin) != port || loopback_port(build::mosaic_origin) != port)
    return std::nullopt;
  return port;
}

// With port 0 the system picks one, so `port_` is read back after bind. A failing open, bind or
// listen throws, before any thread exists.
TileServer::TileServer(uint16_t port) : acceptor_(io_) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TileServer::~TileServer() {
  // Posted because the acceptor and `connections_` belong to the io thread; closing makes each
  // pending accept, read, write and timer wait finish with an error.
  asio::post(io_, [this] {
    std::error_code ignored;
    acceptor_.close(ignored);
    for (auto& c : connections_) {
      c->socket.close(ignored);
      c->timer.cancel();
    }
  });
  thread_.join();  // run() returns once every connection has ended
}

std::string TileServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TileServer::set(std::string target, TileResponse response) {
  std::lock_guard lk(m_);
  routes_.insert_or_assign(std::move(target), std::move(response));
}

void TileServer::set_handler(std::function<std::optional<TileResponse>(std::string_view)> handler) {
  std::lock_guard lk(m_);
  handler_ = std::move(handler);
}

void TileServer::set_default(TileResponse response) {
  std::lock_guard lk(m_);
  default_ = std::move(response);
}

std::size_t TileServer::requests(std::string_view target) const {
  std::lock_guard lk(m_);
  auto it = counts_.find(target);
  return it == counts_.end() ? 0 : it->second;
}

std::size_t TileServer::total_requests() const {
  std::lock_guard lk(m_);
  return targets_.size();
}

std::vector<std::string> TileServer::targets() const {
  std::lock_guard lk(m_);
  return targets_;
}

std::vector<std::string> TileServer::user_agents() const {
  std::lock_guard lk(m_);
  return user_agents_;
}

std::size_t TileServer::hanging() const {
  std::lock_guard lk(m_);
  return hanging_;
}

std::size_t TileServer::open_connections() const {
  std::lock_guard lk(m_);
  return open_;
}

// Order of precedence: an exact route, then the handler, then the default. Each is returned as a
// copy.
TileResponse TileServer::pick(const std::string& target) {
  std::function<std::optional<TileResponse>(std::string_view)> handler;
  {
    std::lock_guard lk(m_);
    if (auto it = routes_.find(target); it != routes_.end()) return it->second;
    handler = handler_;
  }
  // Called without the lock so that a handler may look at the server's counters.
  if (handler)
    if (auto r = handler(target)) return *r;
  std::lock_guard lk(m_);
  return default_;
}

asio::awaitable<void> TileServer::accept_loop() {
  for (;;) {
    auto c = std::make_shared<Connection>(io_);
    auto [ec] = co_await acceptor_.async_accept(c->socket, nothrow);
    if (ec) {
      // A failed accept ends the loop only once the destructor has closed the acceptor.
      if (!acceptor_.is_open()) co_return;
      continue;  // e.g. too many open files: keep serving the others
    }
    connections_.insert(c);
    {
      std::lock_guard lk(m_);
      ++open_;
    }
    asio::co_spawn(io_, serve(std::move(c)), asio::detached);
  }
}

asio::awaitable<void> TileServer::serve(std::shared_ptr<Connection> c) {
  // Kept across requests on one connection, so bytes read past a head (a pipelined request) stay
  // buffered for the next round; `n` covers the head through its blank line.
  std::string in;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(c->socket, asio::dynamic_buffer(in), "\r\n\r\n", nothrow);
    if (ec) break;
    std::string_view head(in.data(), n);
    std::string target, user_agent;
    bool close_after = false;
    {
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      // The target lies between the first and the last space: "GET /1/2.png HTTP/1.1" gives
      // "/1/2.png". A line without two spaces leaves it empty, and it is recorded as "".
      if (sp1 != std::string_view::npos && sp2 > sp1) target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      // Both header names are 11 characters long, hence substr(11). The blank line that ends the
      // head yields an empty line, which matches neither name.
      for (size_t at = line_end + 2; at < head.size();) {
        auto end = head.find("\r\n", at);
        std::string_view line = head.substr(at, end - at);
        at = end + 2;
        if (iequals_prefix(line, "user-agent:")) user_agent = trim(line.substr(11));
        if (iequals_prefix(line, "connection:") && iequals_prefix(trim(line.substr(11)), "close")) close_after = true;
      }
    }
    in.erase(0, n);  // GET requests carry no body
    {
      std::lock_guard lk(m_);
      ++counts_[target];
      targets_.push_back(target);
      user_agents_.push_back(user_agent);
    }
    TileResponse r = pick(target);

    if (r.delay.count() > 0) {
      c->timer.expires_after(r.delay);
      co_await c->timer.async_wait(nothrow);
      // A closed socket here means the destructor closed it during the wait.
      if (!c->socket.is_open()) break;
    }

    // Incoming bytes are thrown away until the read fails, which happens when the client leaves or
    // the server closes the socket. `hanging_` counts the request while it is held.
    if (r.kind == TileResponse::Kind::hang) {
      {
        std::lock_guard lk(m_);
        ++hanging_;
      }
      // Hold the connection until the client goes away or the server stops.
      char sink[512];
      for (;;) {
        auto [rec, got] = co_await c->socket.async_read_some(asio::buffer(sink), nothrow);
        if (rec) break;
      }
      {
        std::lock_guard lk(m_);
        --hanging_;
      }
      break;
    }

    // Sends no Content-Length, then 64 KiB chunks until a write fails.
    if (r.kind == TileResponse::Kind::endless) {
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n";
      out.resize(out.size() + 65536, 'x');
      for (;;) {
        auto [wec, written] = co_await asio::async_write(c->socket, asio::buffer(out), nothrow);
        (void)written;
        if (wec) break;
        out.assign(65536, 'x');
      }
      break;
    }

    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    // A redirect gets a Location and no Content-Type; every other kind gets a Content-Type and no
    // Location.
    if (r.kind == TileResponse::Kind::redirect) out += "Location: " + r.location + "\r\n";
    if (r.kind != TileResponse::Kind::redirect) out += "Content-Type: " + r.content_type + "\r\n";
    const uint64_t length = r.kind == TileResponse::Kind::truncated ? r.declared_length : r.body.size();
    out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += close_after ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    out += r.body;
    auto [wec, written] = co_await asio::async_write(c->socket, asio::buffer(out), nothrow);
    (void)written;
    // Closing after a truncated body lets the client see the body end short of the announced
    // length. Otherwise the connection stays open for the next request.
    if (wec || close_after || r.kind == TileResponse::Kind::truncated) break;
  }
  std::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
  // Drops the set's reference; the coroutine's own copy of `c` keeps the Connection alive until
  // the coroutine returns.
  connections_.erase(c);
  std::lock_guard lk(m_);
  --open_;
}

}  // namespace pelliton::test
