#include "tiles/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelliton {

namespace {

struct CurlCategory final : std::error_category {
  const char* name() const noexcept override { return "curl"; }
  std::string message(int c) const override { return curl_easy_strerror(static_cast<CURLcode>(c)); }
};

std::error_code curl_error(CURLcode c) { return {static_cast<int>(c), http_error_category()}; }

// Idle connections kept for reuse. libcurl has no per-host cap on idle connections, only
// a cap on its whole connection cache, which closes the oldest idle connection once it is
// exceeded. Capping the whole cache at 6 keeps every host at 6 or fewer idle connections;
// concurrent transfers are not capped, so a hanging download never queues another behind it.
constexpr long max_idle_connections = 6;
constexpr long max_redirects = 10;

}  // namespace

const std::error_category& http_error_category() {
  static const CurlCategory category;
  return category;
}

std::error_code http_timeout_error() { return curl_error(CURLE_OPERATION_TIMEDOUT); }
std::error_code http_body_too_large_error() { return curl_error(CURLE_FILESIZE_EXCEEDED); }

struct HttpClient::Transfer {
  std::string url;
  std::atomic<bool> cancelled{false};
  // Called exactly once, on the curl thread; `aborted` when cancelled or shut down.
  std::function<void(HttpResult, bool aborted)> done;
  // Curl thread only.
  CURL* easy = nullptr;
  HttpResult result;
  std::size_t max_body = 0;
  bool body_too_large = false;
};

struct HttpClient::Engine : std::enable_shared_from_this<HttpClient::Engine> {
  Options opts;
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<std::size_t> live{0};

  std::mutex shutdown_m;  // one shutdown at a time
  std::mutex m;  // guards the three fields below
  std::vector<std::shared_ptr<Transfer>> adds;
  std::vector<std::shared_ptr<Transfer>> cancels;
  bool stopping = false;

  // Curl thread only.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> running;

  ~Engine() {
    if (multi) curl_multi_cleanup(multi);
  }

  void start(std::shared_ptr<Transfer> t) {
    bool refused;
    {
      std::lock_guard lk(m);
      refused = stopping;
      if (!refused) adds.push_back(t);
    }
    if (refused) {
      t->done(HttpResult{}, true);
      return;
    }
    curl_multi_wakeup(multi);
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    // The flag covers a cancel that overtakes its own start on the way to the curl thread.
    t->cancelled = true;
    {
      std::lock_guard lk(m);
      cancels.push_back(t);
    }
    curl_multi_wakeup(multi);
  }

  void stop() {
    {
      std::lock_guard lk(m);
      stopping = true;
    }
    curl_multi_wakeup(multi);
  }

  // libcurl's C callback: nothing may leave it by exception. Returning less than it was
  // handed fails the transfer.
  static size_t on_body(char* data, size_t size, size_t n, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (len > t->max_body - t->result.body.size()) {
      t->body_too_large = true;
      return 0;
    }
    try {
      t->result.body.append(data, len);
    } catch (...) {
      return 0;
    }
    return len;
  }

  CURLcode begin(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return CURLE_OUT_OF_MEMORY;
    CURL* e = t.easy;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
    };
    set(CURLOPT_URL, t.url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &Engine::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    t.max_body = opts.max_body;
    // Refuses at once a body whose announced length is over the cap; on_body catches the rest.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.max_body));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, opts.user_agent.c_str());
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, max_redirects);
    // Tile URLs are http(s); a redirect must never lead to a file, ftp or other scheme.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc != CURLE_OK) return rc;
    if (curl_multi_add_handle(multi, e) != CURLM_OK) return CURLE_FAILED_INIT;
    return CURLE_OK;
  }

  // Ends a transfer: takes it out of the multi handle and hands the outcome over.
  void finish(std::shared_ptr<Transfer> t, CURLcode rc, bool aborted, bool in_multi) {
    if (t->easy) {
      if (in_multi) curl_multi_remove_handle(multi, t->easy);
      if (!aborted) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->result.status);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    if (t->body_too_large) rc = CURLE_FILESIZE_EXCEEDED;
    if (rc != CURLE_OK) t->result.error = curl_error(rc);
    auto done = std::move(t->done);
    try {
      done(std::move(t->result), aborted);
    } catch (...) {
      // Out of memory handing the outcome over: the awaiting task is dropped with the
      // handler, and the curl thread goes on with the others.
    }
  }

  void run() {
    std::vector<std::shared_ptr<Transfer>> new_adds, new_cancels;
    for (;;) {
      bool stop_now;
      {
        std::lock_guard lk(m);
        new_adds.swap(adds);
        new_cancels.swap(cancels);
        stop_now = stopping;
      }
      for (auto& t : new_adds) {
        if (stop_now || t->cancelled) {
          finish(t, CURLE_OK, true, false);
          continue;
        }
        CURLcode rc = begin(*t);
        if (rc != CURLE_OK) {
          finish(t, rc, false, false);
          continue;
        }
        running.emplace(t.get(), t);
        ++live;
      }
      new_adds.clear();
      for (auto& t : new_cancels) {
        auto it = running.find(t.get());
        if (it == running.end()) continue;  // already finished
        running.erase(it);
        --live;
        finish(t, CURLE_OK, true, true);
      }
      new_cancels.clear();
      if (stop_now) {
        for (auto& [p, t] : running) {
          --live;
          finish(t, CURLE_OK, true, true);
        }
        running.clear();
        return;
      }

      int still_running = 0;
      curl_multi_perform(multi, &still_running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURLcode rc = msg->data.result;  // read before the handle is removed
        void* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        auto it = running.find(static_cast<Transfer*>(priv));
        if (it == running.end()) continue;
        auto t = std::move(it->second);
        running.erase(it);
        --live;
        finish(std::move(t), rc, false, true);
      }
      // Wakes for socket activity, curl's own timers (time limits) or curl_multi_wakeup.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

std::shared_ptr<HttpClient> HttpClient::create(Options opts, std::string& error) {
  static std::once_flag global_once;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(global_once, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_rc != CURLE_OK) {
    error = std::string("libcurl initialisation failed: ") + curl_easy_strerror(global_rc);
    return nullptr;
  }
  auto engine = std::make_shared<Engine>();
  engine->opts = std::move(opts);
  engine->multi = curl_multi_init();
  if (!engine->multi) {
    error = "libcurl multi handle could not be created";
    return nullptr;
  }
  if (curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, max_idle_connections) != CURLM_OK) {
    error = "libcurl connection cache could not be configured";
    return nullptr;
  }
  try {
    // The thread holds the engine: should it ever be left to end on its own, the engine
    // outlives it.
    engine->thread = std::thread([e = engine] { e->run(); });
  } catch (const std::system_error& ex) {
    error = std::string("HTTP thread could not be started: ") + ex.what();
    return nullptr;
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

HttpClient::HttpClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

void HttpClient::shutdown() {
  std::lock_guard lk(engine_->shutdown_m);
  engine_->stop();
  if (!engine_->thread.joinable()) return;
  // The last reference may go on the curl thread itself (a task that could no longer be
  // resumed, released there); the thread then finishes its loop on its own.
  if (engine_->thread.get_id() == std::this_thread::get_id()) {
    engine_->thread.detach();
    return;
  }
  engine_->thread.join();
}

HttpClient::~HttpClient() { shutdown(); }

std::size_t HttpClient::live_transfers() const { return engine_->live; }

asio::awaitable<HttpResult> HttpClient::get(std::string url) {
  // Nothing here holds the client: its shutdown (or release) aborts this transfer. The
  // engine is kept for the initiation by this named local; the closure below captures only
  // a plain pointer, as g++ 12 destroys a closure temporary of a co_await expression twice.
  const std::shared_ptr<Engine> keep = engine_;
  Engine* engine = keep.get();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, HttpResult)>(
      [engine](auto handler, std::string target) {
        using Handler = decltype(handler);
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        struct Pending {
          std::optional<Handler> handler;
          decltype(work) executor;
        };
        auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(work)});
        auto t = std::make_shared<Transfer>();
        t->url = std::move(target);
        t->done = [pending](HttpResult r, bool aborted) {
          auto ex = pending->executor;
          asio::post(ex, [pending, r = std::move(r), aborted]() mutable {
            auto slot = asio::get_associated_cancellation_slot(*pending->handler);
            if (slot.is_connected()) slot.clear();
            auto h = std::move(*pending->handler);
            pending->handler.reset();
            std::error_code ec;
            if (aborted) ec = asio::error::operation_aborted;
            std::move(h)(ec, std::move(r));
          });
        };
        // The slot is assigned before the transfer can complete and clear it.
        auto slot = asio::get_associated_cancellation_slot(*pending->handler);
        if (slot.is_connected()) {
          slot.assign([weak_engine = engine->weak_from_this(),
                       weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto live_engine = weak_engine.lock();
            auto live = weak.lock();
            if (live_engine && live) live_engine->cancel(live);
          });
        }
        engine->start(std::move(t));
      },
      asio::use_awaitable, std::move(url));
}

}  // namespace pelliton
