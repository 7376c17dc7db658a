#pragma once
// Asynchronous counting semaphore for coroutines on the runtime: a number of permits and a
// first-in-first-out queue of waiters. Any thread may acquire, release or close; a waiter
// resumes on its own executor. A waiter whose operation is cancelled leaves the queue and
// takes no permit. Once closed, the semaphore refuses every waiting and later acquire with
// an empty permit (a refusal, not an error).
#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace pelliton {

namespace detail {
struct SemaphoreState;
}

// One permit; gives it back when dropped unless it was consumed. Empty when the acquire
// was refused.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : st_(std::move(o.st_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  explicit operator bool() const { return st_ != nullptr; }

  // Gives the permit back now (to the first waiter, if any). No-op when empty.
  void release();
  // Keeps the permit from the semaphore for good.
  void consume() { st_.reset(); }

 private:
  friend struct detail::SemaphoreState;
  friend class AsyncSemaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::SemaphoreState> st_;
};

namespace detail {

// A pending acquire, type-erased; completing it posts the handler to its own executor
// with outstanding work, so that executor stays alive until then. Should the posted call
// never run, the permit it carries goes back with it.
class ErasedAcquire {
 public:
  template <typename H>
  explicit ErasedAcquire(H h) : impl_(std::make_unique<Impl<H>>(std::move(h))) {}
  void operator()(std::error_code ec, SemaphorePermit p) { impl_->complete(ec, std::move(p)); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(std::error_code ec, SemaphorePermit p) = 0;
  };
  template <typename H>
  struct Impl : Base {
    explicit Impl(H h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    void complete(std::error_code ec, SemaphorePermit p) override {
      auto w = std::move(work);
      asio::post(w, [h = std::move(handler), ec, p = std::move(p)]() mutable { std::move(h)(ec, std::move(p)); });
    }
    H handler;
    decltype(asio::prefer(asio::get_associated_executor(std::declval<H&>()),
                          asio::execution::outstanding_work.tracked)) work;
  };
  std::unique_ptr<Base> impl_;
};

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  std::mutex m;
  std::size_t available;
  bool closed = false;
  uint64_t next_id = 0;
  std::map<uint64_t, ErasedAcquire> waiters;  // ordered by arrival

  void give_back();
  // Cancellation: completes a still-queued waiter with operation_aborted.
  void cancel_waiter(uint64_t id);
};

}  // namespace detail

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : st_(std::make_shared<detail::SemaphoreState>(permits)) {}

  // Completes with (error, permit): a permit; an empty permit when the semaphore is or
  // becomes closed; operation_aborted when the operation was cancelled while it waited
  // (the waiter then holds no place in the queue and no permit). Per-operation
  // cancellation of any type is honoured.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_acquire(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code, SemaphorePermit)>(
        [st = st_](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lk(st->m);
          if (st->closed) {
            lk.unlock();
            detail::ErasedAcquire(std::move(handler))({}, SemaphorePermit());
            return;
          }
          if (st->available > 0 && st->waiters.empty()) {
            --st->available;
            lk.unlock();
            detail::ErasedAcquire(std::move(handler))({}, SemaphorePermit(st));
            return;
          }
          const uint64_t id = ++st->next_id;
          st->waiters.emplace(id, detail::ErasedAcquire(std::move(handler)));
          lk.unlock();
          // The slot is emitted only on the waiter's own executor, where we run now, so
          // it cannot fire before it is assigned. A stale handler (the waiter already
          // got its permit) finds its id gone and does nothing.
          if (slot.is_connected()) {
            slot.assign([w = std::weak_ptr<detail::SemaphoreState>(st), id](asio::cancellation_type type) {
              if (type == asio::cancellation_type::none) return;
              if (auto s = w.lock()) s->cancel_waiter(id);
            });
          }
        },
        token);
  }

  // Awaitable form: a permit, or an empty permit when closed. Throws operation_aborted
  // when cancelled while waiting.
  asio::awaitable<SemaphorePermit> acquire() {
    if (auto p = try_acquire()) co_return p;
    co_return co_await async_acquire(asio::use_awaitable);
  }

  // Without waiting: a permit when one is free and nobody queues ahead; else empty.
  SemaphorePermit try_acquire() {
    std::lock_guard lk(st_->m);
    if (st_->closed || st_->available == 0 || !st_->waiters.empty()) return {};
    --st_->available;
    return SemaphorePermit(st_);
  }

  // Refuses every waiting and later acquire. Permits already held stay valid.
  void close();
  bool is_closed() const;
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

}  // namespace pelliton
