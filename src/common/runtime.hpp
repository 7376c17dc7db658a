#pragma once
// The asynchronous runtime: one io_context run by a few worker threads for tasks
// (C++20 coroutines), and a separate pool for blocking jobs so that a file walk or a
// serial write never occupies a worker.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelliton {

using asio::awaitable;
inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

class Runtime {
 public:
  // workers 0: one per hardware thread, at least 2.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

namespace detail {

// Runs the job on the pool and completes the waiting handler on the handler's own executor
// with the job's result (nothing when it threw). Deliberately not cancellable: nothing of
// the waiter's cancellation state is touched from the pool's threads, and a job once
// handed over always runs to its end.
template <typename Out, typename F>
struct BlockingInitiation {
  asio::any_io_executor pool;
  std::shared_ptr<F> job;

  template <typename Handler>
  void operator()(Handler handler) const {
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(pool, [job = job, handler = std::move(handler), work = std::move(work)]() mutable {
      std::optional<Out> out;
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          (*job)();
          out.emplace(true);
        } else {
          out.emplace((*job)());
        }
      } catch (...) {
      }
      // What the job captured is let go here, on the pool, before the waiter resumes.
      job.reset();
      auto ex = std::move(work);
      asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
        std::move(handler)(std::move(out));
      });
    });
  }
};

template <typename Out, typename F>
awaitable<std::optional<Out>> run_blocking_on(asio::any_io_executor pool, std::shared_ptr<F> job) {
  BlockingInitiation<Out, F> start{pool, job};
  job.reset();
  std::optional<Out> out =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Out>)>(std::move(start),
                                                                                            asio::use_awaitable);
  // A cancellation that came while the job ran ends the task here, once the job is done.
  if (co_await asio::this_coro::throw_if_cancelled()) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
  }
  co_return out;
}

}  // namespace detail

// Runs `job` on the blocking pool and resumes the caller on its own executor with the
// job's result, or with nothing when the job failed (threw). For a void job the result
// is true when it completed.
// Cancellation: a job, once handed to the pool, always runs to its end (a blocking call
// can't be interrupted, and one skipped or cut off halfway would leave a half-written frame
// or a half-counted cache). A task cancelled while it waits here resumes when the job is
// done, on its own executor, and then ends as cancelled (operation_aborted; the job's result
// is dropped) unless it has turned throw_if_cancelled off, in which case it gets the result.
// A task already cancelled when it reaches run_blocking never hands the job over. Jobs
// still queued when the Runtime is destroyed are dropped unrun.
// Not a coroutine itself: g++ 12 mis-handles a coroutine parameter moved into a lambda's
// init-capture (both end up owning, and destroying, its contents), so the job travels as
// a shared_ptr. Callers: g++ 12 also destroys a closure temporary of a co_await
// expression twice; name the job first (auto job = [...]{...}; co_await
// run_blocking(ex, std::move(job))) whenever it captures anything non-trivial.
template <typename F>
auto run_blocking(asio::any_io_executor pool, F job)
    -> awaitable<std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool,
                                                  std::invoke_result_t<F&>>>> {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
  return detail::run_blocking_on<Out>(std::move(pool), std::make_shared<F>(std::move(job)));
}

// Handle of a detached task: join it for its result (nothing when it ended abnormally:
// threw or was cancelled), request its cancellation, or simply let it go, which does not
// cancel it. Each task runs on a strand of its own, where its cancellation is emitted, since
// cancellation slots are not thread-safe.
template <typename T>
class JoinHandle {
  using Out = std::conditional_t<std::is_void_v<T>, bool, T>;

 public:
  JoinHandle() = default;

  bool valid() const { return state_ != nullptr; }

  // Thread-safe; idempotent; a no-op once the task has ended.
  void cancel() const {
    if (!state_) return;
    asio::post(state_->strand, [st = state_] { st->signal.emit(asio::cancellation_type::all); });
  }

  // The task's result, or nothing when it ended abnormally. Join at most once.
  awaitable<std::optional<Out>> join() {
    auto [ec, out] = co_await state_->done.async_receive(use_nothrow);
    if (ec) co_return std::nullopt;
    co_return std::move(out);
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), done(ex, 1) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    asio::experimental::concurrent_channel<void(asio::error_code, std::optional<Out>)> done;
  };
  std::shared_ptr<State> state_;

  template <typename U>
  friend JoinHandle<U> spawn(asio::any_io_executor ex, awaitable<U> task);
};

template <typename T>
JoinHandle<T> spawn(asio::any_io_executor ex, awaitable<T> task) {
  using Out = typename JoinHandle<T>::Out;
  JoinHandle<T> h;
  h.state_ = std::make_shared<typename JoinHandle<T>::State>(ex);
  auto st = h.state_;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(st->strand, std::move(task),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                     st->done.try_send(asio::error_code{},
                                       e ? std::optional<Out>() : std::optional<Out>(true));
                   }));
  } else {
    asio::co_spawn(st->strand, std::move(task),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e, T v) {
                     st->done.try_send(asio::error_code{},
                                       e ? std::optional<Out>() : std::optional<Out>(std::move(v)));
                   }));
  }
  return h;
}

}  // namespace pelliton
