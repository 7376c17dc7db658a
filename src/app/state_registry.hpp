#pragma once
// Shared state of the web-view shell: one value per type. Registering a second value of a
// type already present keeps the first and drops the new one. Setup registers the shared
// TileCache reference and the radio command sender; the bridge and the vytile handler look
// them up. Thread-safe; the lock is held for one lookup or insertion only.
#include <any>
#include <mutex>
#include <optional>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace pelliton {

class StateRegistry {
 public:
  // True when the value was taken.
  template <typename T>
  bool manage(T value) {
    std::lock_guard lk(m_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // A copy of the registered value, or nothing when no value of that type is registered.
  template <typename T>
  std::optional<T> get() const {
    std::lock_guard lk(m_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return std::nullopt;
    return std::any_cast<const T&>(it->second);
  }

 private:
  mutable std::mutex m_;
  std::unordered_map<std::type_index, std::any> values_;
};

}  // namespace pelliton
