#pragma once
// Runs a coroutine on the runtime and blocks the test's thread until it has finished.
#include "common/runtime.hpp"

namespace pelliton::test {

template <typename T>
T run_sync(Runtime& rt, awaitable<T> aw) {
  return asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get();
}

}  // namespace pelliton::test
