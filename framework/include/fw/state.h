#pragma once
// Managed state: one shared, internally locked instance per type, registered at start-up and
// reachable from every command and handler.
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace fw {

std::string demangle(const char* mangled);

template <class T>
std::string type_name() {
  std::string n = demangle(typeid(T).name());
  auto pos = n.rfind("::");
  return pos == std::string::npos ? n : n.substr(pos + 2);
}

class StateRegistry {
 public:
  // False when a T is already managed; the first one stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return map_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The managed T, or null before it is registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Drops the managed T; holders of its pointer keep it alive. False when none was managed.
  template <class T>
  bool remove() {
    std::shared_ptr<void> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return false;
    dropped = std::move(it->second);
    map_.erase(it);
    return true;
  }

  template <class T>
  bool has() const {
    return try_get<T>() != nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

}  // namespace fw
