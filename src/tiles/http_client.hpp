#pragma once
// The program's one HTTP client: GET requests for tiles over libcurl. One multi handle is
// driven by a thread of its own, so a slow or hanging download occupies no worker of the
// runtime; a GET is an awaitable that completes on the awaiting coroutine's executor.
#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

namespace pelliton {

inline constexpr const char* tile_user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15";

// Errors of a transfer; the values are libcurl's result codes.
const std::error_category& http_error_category();
// The error of a request that did not deliver its whole body within the client's time limit.
std::error_code http_timeout_error();
// The error of a response whose body passed the client's cap.
std::error_code http_body_too_large_error();

struct HttpResult {
  std::error_code error;  // set for any failure before or while reading the body
  long status = 0;        // the final response's status (after redirects)
  std::string body;       // the whole body, whatever the status
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  struct Options {
    std::string user_agent = tile_user_agent;
    // Total per request, from sending it until its body has been read (connecting included).
    std::chrono::milliseconds timeout{30000};
    // A response body beyond this fails its transfer with http_body_too_large_error(). A
    // tile is 256 or 512 pixels square: a JPEG of one is well under 1 MiB, and even a 512 x
    // 512 RGBA PNG at 16 bits stored without compression is 2 MiB, so 8 MiB wrongs no
    // tile service.
    std::size_t max_body = std::size_t{8} << 20;
    // The memory that the bodies of all transfers in flight may hold together. A map window
    // asks for about a hundred tiles at once, typically of 10 to 100 KiB each; 32 MiB leaves
    // room for those and bounds what endless or oversized bodies can take, however many
    // arrive at once. A transfer whose body would take more fails as one over its cap.
    std::size_t max_bodies_in_flight = std::size_t{32} << 20;
  };

  // nullptr and an error text when the client cannot be built.
  static std::shared_ptr<HttpClient> create(Options opts, std::string& error);

  // Shutting the client down aborts every transfer (each awaiting task resumes on its own
  // executor with operation_aborted), refuses new ones at once, and joins the curl thread.
  // Idempotent. A pending get does not keep the client alive: releasing the last reference
  // shuts it down the same way.
  // Either teardown order is safe: when the execution context of an awaiting task (the
  // runtime's io_context) is destroyed first, its shutdown destroys the waiting tasks there
  // and ends their transfers, and no completion is posted to it afterwards.
  void shutdown();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET of `url`, following redirects to http and https only. Network and HTTP-level
  // failures come back in HttpResult::error; a status outside 200-299 is not an error.
  // Cancellation of the awaiting task aborts the transfer and ends the coroutine with
  // asio::error::operation_aborted (thrown, like any cancelled asio operation).
  asio::awaitable<HttpResult> get(std::string url);

  // Transfers handed to libcurl and not yet finished.
  std::size_t live_transfers() const;
  // Bytes reserved for the bodies of transfers in flight now, and the most ever reserved at
  // once; never above Options::max_bodies_in_flight.
  std::size_t body_bytes_in_flight() const;
  std::size_t peak_body_bytes_in_flight() const;

  struct Transfer;  // implementation detail, shared with the curl thread
  struct Engine;

 private:
  explicit HttpClient(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
};

using HttpClientRef = std::shared_ptr<HttpClient>;

}  // namespace pelliton
