#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace qalo {

// A map that threads share: each call takes the lock for itself alone.
template <class Key, class Value>
class LockedMap {
public:
    void put(const Key& key, Value value) {
        const std::lock_guard lock(mutex_);
        values_[key] = std::move(value);
    }
    void erase(const Key& key) {
        const std::lock_guard lock(mutex_);
        values_.erase(key);
    }
    std::optional<Value> find(const Key& key) const {
        const std::lock_guard lock(mutex_);
        const auto found = values_.find(key);
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<Key, Value> values_;
};

}  // namespace qalo
