/*
 * Out-of-line semaphore steps: returning a permit, cancelling a waiter and closing. Each changes
 * the count or the queue under the lock and completes handlers only after unlocking, since a
 * permit handed to one can return through give_back, which takes the same lock.
 */
#include "common/async_semaphore.hpp"

#include <optional>
#include <vector>

namespace pelliton {

void SemaphorePermit::release() {
  // Moving st_ out empties the permit, so a second release does nothing.
  if (auto st = std::move(st_)) st->give_back();
}

namespace detail {

void SemaphoreState::give_back() {
  std::optional<ErasedAcquire> next;
  {
    std::lock_guard lk(m);
    // Once closed, returned permits only raise the count.
    if (!closed && !waiters.empty()) {
      auto it = waiters.begin();
      next.emplace(std::move(it->second));
      waiters.erase(it);
    } else {
      ++available;
    }
  }
  // The permit passes straight to the first waiter; the count never sees it.
  if (next) (*next)({}, SemaphorePermit(shared_from_this()));
}

void SemaphoreState::cancel_waiter(uint64_t id) {
  std::optional<ErasedAcquire> h;
  {
    std::lock_guard lk(m);
    auto it = waiters.find(id);
    // A missing id means the waiter was already served or refused, so a late cancel does nothing.
    if (it == waiters.end()) return;
    h.emplace(std::move(it->second));
    waiters.erase(it);
  }
  (*h)(asio::error::operation_aborted, SemaphorePermit());
}

}  // namespace detail

void AsyncSemaphore::close() {
  std::map<uint64_t, detail::ErasedAcquire> refused;
  {
    std::lock_guard lk(st_->m);
    st_->closed = true;
    refused.swap(st_->waiters);
  }
  for (auto& [id, h] : refused) h({}, SemaphorePermit());
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard lk(st_->m);
  return st_->closed;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lk(st_->m);
  return st_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lk(st_->m);
  return st_->waiters.size();
}

}  // namespace pelliton
