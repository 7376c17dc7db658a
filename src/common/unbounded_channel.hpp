#pragma once
// Unbounded first-in-first-out channel: any number of senders on any thread, one receiver
// (a coroutine). A send never waits. The channel closes for the receiver when the last
// sender is gone, after it has received everything still queued; a send after the
// receiver is gone hands the value back.
#include <asio.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pelliton {

namespace detail {

// A pending receive, type-erased; completing it posts the handler to its own executor
// (with outstanding work, so the executor stays alive until then).
template <typename T>
class ErasedReceive {
 public:
  template <typename H>
  explicit ErasedReceive(H h) : impl_(std::make_unique<Impl<H>>(std::move(h))) {}
  void operator()(asio::error_code ec, std::optional<T>&& v) { impl_->complete(ec, std::move(v)); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(asio::error_code ec, std::optional<T>&& v) = 0;
  };
  template <typename H>
  struct Impl : Base {
    explicit Impl(H h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    void complete(asio::error_code ec, std::optional<T>&& v) override {
      auto w = std::move(work);
      asio::post(w, [h = std::move(handler), ec, v = std::move(v)]() mutable { std::move(h)(ec, std::move(v)); });
    }
    H handler;
    decltype(asio::prefer(asio::get_associated_executor(std::declval<H&>()),
                          asio::execution::outstanding_work.tracked)) work;
  };
  std::unique_ptr<Base> impl_;
};

template <typename T>
struct ChannelState {
  using Handler = ErasedReceive<T>;

  std::mutex m;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  std::optional<Handler> waiter;  // the receiver's pending receive
  std::function<void()> on_receiver_gone;
  uint64_t waiter_id = 0;         // tells a stale cancellation from one for the current wait

  // Completes the pending receive; called outside the lock. The value is passed by
  // reference down to the one move into the posted call: g++ 12 reports moves of an empty
  // optional through by-value hops as maybe-uninitialized.
  static void complete(Handler h, asio::error_code ec, std::optional<T>&& v) { h(ec, std::move(v)); }
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  // An empty sender (default-made or moved-from) belongs to no channel: it hands every
  // value back, and copies of it are empty too.
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    ++st_->senders;
  }
  Sender(const Sender& o) : Sender(o.st_) {}
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value; nothing when done, the value itself when the receiver is gone.
  std::optional<T> send(T value) const {
    if (!st_) return std::optional<T>(std::move(value));
    std::optional<typename detail::ChannelState<T>::Handler> h;
    {
      std::lock_guard lk(st_->m);
      if (!st_->receiver_alive) return std::optional<T>(std::move(value));
      if (st_->waiter) {
        h = std::move(st_->waiter);
        st_->waiter.reset();
      } else {
        st_->queue.push_back(std::move(value));
        return std::nullopt;
      }
    }
    detail::ChannelState<T>::complete(std::move(*h), {}, std::optional<T>(std::move(value)));
    return std::nullopt;
  }

  void reset() { release(); }

 private:
  void release() {
    if (!st_) return;
    std::optional<typename detail::ChannelState<T>::Handler> h;
    {
      std::lock_guard lk(st_->m);
      if (--st_->senders == 0 && st_->waiter) {
        h = std::move(st_->waiter);
        st_->waiter.reset();
      }
    }
    if (h) detail::ChannelState<T>::complete(std::move(*h), {}, std::nullopt);
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// An empty receiver (default-made, moved-from or of a released link) is a closed channel:
// nothing to take, and a receive completes at once with nothing.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  ~Receiver() { close(); }

  // Without waiting: a queued value, or nothing.
  std::optional<T> try_receive() {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->m);
    if (st_->queue.empty()) return std::nullopt;
    T v = std::move(st_->queue.front());
    st_->queue.pop_front();
    return v;
  }

  // The next value, or nothing once the channel is closed and empty. Supports per-operation
  // cancellation (completes with operation_aborted). One receive at a time.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return asio::async_initiate<Token, void(asio::error_code, std::optional<T>)>(
        [st = st_](auto handler) {
          using State = detail::ChannelState<T>;
          if (!st) {
            State::complete(typename State::Handler(std::move(handler)), {}, std::nullopt);
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lk(st->m);
          if (!st->queue.empty() || st->senders == 0) {
            std::optional<T> v;
            if (!st->queue.empty()) {
              v.emplace(std::move(st->queue.front()));
              st->queue.pop_front();
            }
            lk.unlock();
            State::complete(typename State::Handler(std::move(handler)), {}, std::move(v));
            return;
          }
          const uint64_t id = ++st->waiter_id;
          if (slot.is_connected()) {
            slot.assign([st, id](asio::cancellation_type) {
              std::optional<typename State::Handler> h;
              {
                std::lock_guard lk2(st->m);
                if (st->waiter_id != id) return;
                h = std::move(st->waiter);
                st->waiter.reset();
              }
              if (h) State::complete(std::move(*h), asio::error::operation_aborted, std::nullopt);
            });
          }
          st->waiter.emplace(std::move(handler));
        },
        token);
  }

  // Awaitable form: the value, or nothing when the channel is closed and empty.
  asio::awaitable<std::optional<T>> receive() {
    co_return co_await async_receive(asio::use_awaitable);
  }

  // Runs `f` once this receiver is let go (destroyed or assigned over), on the thread that
  // lets it go, so that whatever feeds the channel can stop at once rather than at its next
  // send; at once on an empty receiver. `f` must not throw.
  void on_close(std::function<void()> f) {
    if (!st_) {
      if (f) f();
      return;
    }
    std::lock_guard lk(st_->m);
    st_->on_receiver_gone = std::move(f);
  }

 private:
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    std::function<void()> gone;
    {
      std::lock_guard lk(st_->m);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
      gone = std::move(st_->on_receiver_gone);
    }
    st_.reset();
    if (gone) gone();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace pelliton
