// Shared state the application hands to its commands, one value per type.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tw::shell {

class ManagedState {
  public:
    // Registers the value of type T; false (and nothing changes) when one is already there.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mu_);
        return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    // The value of type T, or null when none is managed.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mu_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tw::shell
