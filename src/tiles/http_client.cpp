#include "tiles/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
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
// A body's first allocation: most tiles fit, and doubling from there reaches the cap in a
// few steps.
constexpr std::size_t kFirstBodyCapacity = std::size_t{16} << 10;

// A GET completes on the executor of the task that awaits it. The execution context
// behind that executor (the runtime's io_context) may be destroyed while the transfer
// still runs, when a runtime is torn down before the client. Each context that awaits a
// GET has one gate, kept by a service of the context: when the context shuts down, the
// gate closes, ends the transfers still awaited there, destroys their handlers (which own
// the tasks' coroutine frames, and must go while the context's other services still exist)
// and refuses every later completion, so that the curl thread never posts into a context
// that is gone.
class CompletionGate {
 public:
  struct Waiter {
    virtual ~Waiter() = default;
    // The context is shutting down and none of its threads runs any more.
    virtual void drop() noexcept = 0;
  };

  // False when the context is already shutting down.
  bool enter(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(m_);
    if (closed_) return false;
    waiters_.emplace(w.get(), w);
    return true;
  }

  // Runs `post` if `w` still waits, under the gate's lock, so that the context cannot shut
  // down between the test and the post.
  template <typename F>
  void leave(Waiter* w, F&& post) {
    std::lock_guard lk(m_);
    auto it = waiters_.find(w);
    if (it == waiters_.end()) return;
    waiters_.erase(it);
    post();
  }

  void close() noexcept {
    std::unordered_map<Waiter*, std::shared_ptr<Waiter>> left;
    {
      std::lock_guard lk(m_);
      closed_ = true;
      left.swap(waiters_);
    }
    // Outside the lock: a task's frame may hold the last reference to a client, whose
    // shutdown joins the curl thread, which may be waiting for this lock in leave().
    for (auto& [p, w] : left) w->drop();
  }

 private:
  std::mutex m_;
  bool closed_ = false;
  std::unordered_map<Waiter*, std::shared_ptr<Waiter>> waiters_;
};

class CompletionGates final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit CompletionGates(asio::execution_context& owner)
      : asio::execution_context::service(owner), gate(std::make_shared<CompletionGate>()) {}
  // Shared with the transfers' completions, which may outlive the context.
  const std::shared_ptr<CompletionGate> gate;

 private:
  // Called when the context is destroyed or shut down, before its scheduler (the oldest
  // service; services shut down newest first) destroys the functions still queued: what
  // was posted before the gate closed goes with them, and nothing is posted after.
  void shutdown() override { gate->close(); }
};

asio::execution_context::id CompletionGates::id;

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
  Engine* engine = nullptr;
  std::size_t max_body = 0;
  std::size_t charged = 0;  // of the body budget: the body's capacity, once it has grown
  bool body_too_large = false;
};

struct HttpClient::Engine : std::enable_shared_from_this<HttpClient::Engine> {
  Options opts;
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<std::size_t> live{0};

  // Reserved for the bodies of the transfers in flight (changed on the curl thread only).
  std::atomic<std::size_t> body_bytes{0};
  std::atomic<std::size_t> peak_body_bytes{0};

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

  // Gives `t`'s body room for `need` bytes within the budget of all bodies in flight; false
  // when the budget (or memory) has no room for it. The body's whole capacity is what it
  // costs: libstdc++ rounds a growth up to twice the old capacity, so that much is charged
  // before the allocation and the charge settled to the capacity obtained.
  bool grow_body(Transfer& t, size_t need) noexcept {
    std::string& body = t.result.body;
    const size_t cap = body.capacity();
    const size_t want = std::max(need, std::min(t.max_body, std::max(cap * 2, kFirstBodyCapacity)));
    const size_t worst = std::max(want, cap * 2);
    const size_t before = t.charged;
    const size_t used = body_bytes.load(std::memory_order_relaxed);
    if (worst - t.charged > opts.max_bodies_in_flight - std::min(used, opts.max_bodies_in_flight)) return false;
    body_bytes.store(used + (worst - t.charged), std::memory_order_relaxed);
    t.charged = worst;
    bool grown = true;
    try {
      body.reserve(want);
    } catch (...) {
      grown = false;
    }
    settle_body(t, grown ? std::min(body.capacity(), worst) : before);
    return grown;
  }

  // Sets what `t`'s body is charged (no more than it was charged before).
  void settle_body(Transfer& t, size_t charge) noexcept {
    const size_t used = body_bytes.load(std::memory_order_relaxed) - (t.charged - charge);
    body_bytes.store(used, std::memory_order_relaxed);
    t.charged = charge;
    if (used > peak_body_bytes.load(std::memory_order_relaxed)) peak_body_bytes.store(used, std::memory_order_relaxed);
  }

  // libcurl's C callback: nothing may leave it by exception. Returning less than it was
  // handed fails the transfer.
  static size_t on_body(char* data, size_t size, size_t n, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    std::string& body = t->result.body;
    const size_t len = size * n;
    if (len > t->max_body - body.size()) {
      t->body_too_large = true;
      return 0;
    }
    if (len > body.capacity() - body.size() && !t->engine->grow_body(*t, body.size() + len)) {
      t->body_too_large = true;
      return 0;
    }
    body.append(data, len);  // within the capacity: allocates nothing, cannot throw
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
    t.engine = this;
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
    if (t->body_too_large) {
      rc = CURLE_FILESIZE_EXCEEDED;
      t->result.body = std::string();  // a part of a body is of no use: let it go at once
    }
    // From here the body belongs to the awaiting task.
    settle_body(*t, 0);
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
std::size_t HttpClient::body_bytes_in_flight() const { return engine_->body_bytes; }
std::size_t HttpClient::peak_body_bytes_in_flight() const { return engine_->peak_body_bytes; }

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
        using Work = decltype(work);
        std::shared_ptr<CompletionGate> gate =
            asio::use_service<CompletionGates>(asio::query(work, asio::execution::context)).gate;
        auto t = std::make_shared<Transfer>();
        t->url = std::move(target);
        struct Pending final : CompletionGate::Waiter {
          std::optional<Handler> handler;
          std::optional<Work> executor;
          std::weak_ptr<Engine> engine;
          std::weak_ptr<Transfer> transfer;
          void drop() noexcept override {
            try {
              auto e = engine.lock();
              auto live = transfer.lock();
              if (e && live) e->cancel(live);
            } catch (...) {
              // Out of memory queueing the cancel: the transfer ends at its time limit.
            }
            if (handler) {
              auto own_slot = asio::get_associated_cancellation_slot(*handler);
              if (own_slot.is_connected()) own_slot.clear();
            }
            // The awaiting task's frame goes here, while the context's services exist.
            handler.reset();
            executor.reset();
          }
        };
        auto pending = std::make_shared<Pending>();
        pending->handler.emplace(std::move(handler));
        pending->executor.emplace(std::move(work));
        pending->engine = engine->weak_from_this();
        pending->transfer = t;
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
        // Not entered: the context is shutting down, and the handler goes with this frame.
        if (!gate->enter(pending)) return;
        t->done = [gate, pending](HttpResult r, bool aborted) {
          gate->leave(pending.get(), [&] {
            // The handler and its work move into the posted function, which the context
            // either runs or destroys at its shutdown; nothing of them stays here.
            auto h = std::move(*pending->handler);
            pending->handler.reset();
            auto ex = std::move(*pending->executor);
            pending->executor.reset();
            asio::post(ex, [h = std::move(h), r = std::move(r), aborted]() mutable {
              auto own_slot = asio::get_associated_cancellation_slot(h);
              if (own_slot.is_connected()) own_slot.clear();
              std::error_code ec;
              if (aborted) ec = asio::error::operation_aborted;
              std::move(h)(ec, std::move(r));
            });
          });
        };
        engine->start(std::move(t));
      },
      asio::use_awaitable, std::move(url));
}

}  // namespace pelliton
