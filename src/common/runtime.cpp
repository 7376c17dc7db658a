/*
 * Workers start at construction, each running the shared io_context; destruction releases the
 * guard, stops the context, joins the workers, then stops and joins the blocking pool.
 */
#include "common/runtime.hpp"

#include <algorithm>

namespace pelliton {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(io_.get_executor()), blocking_(std::max(1u, blocking_threads)) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace pelliton
