#pragma once
// A map any thread may read and write; each call holds the lock only for
// itself, so no caller ever waits behind another's work.
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nqw::registry {

template <class K, class V>
class ConcurrentMap {
public:
    // Replaces an entry with the same key.
    void insert(K key, V value) {
        std::lock_guard lk(m_);
        map_.insert_or_assign(std::move(key), std::move(value));
    }
    // Enters the entry only when the key is absent; false when it was there.
    bool insert_if_absent(K key, V value) {
        std::lock_guard lk(m_);
        return map_.try_emplace(std::move(key), std::move(value)).second;
    }
    std::optional<V> get(const K& key) const {
        std::lock_guard lk(m_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    bool contains(const K& key) const {
        std::lock_guard lk(m_);
        return map_.count(key) > 0;
    }
    // The removed value; nothing when the key was absent.
    std::optional<V> remove(const K& key) {
        std::lock_guard lk(m_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        V v = std::move(it->second);
        map_.erase(it);
        return v;
    }
    // Removes the entry only while it still holds `expected`.
    bool remove_if_equal(const K& key, const V& expected) {
        std::lock_guard lk(m_);
        auto it = map_.find(key);
        if (it == map_.end() || !(it->second == expected)) return false;
        map_.erase(it);
        return true;
    }
    // Removes every entry whose value satisfies `pred`; returns how many.
    std::size_t remove_where(const std::function<bool(const V&)>& pred) {
        std::lock_guard lk(m_);
        return std::erase_if(map_, [&](const auto& kv) { return pred(kv.second); });
    }
    std::vector<std::pair<K, V>> snapshot() const {
        std::lock_guard lk(m_);
        return {map_.begin(), map_.end()};
    }
    std::size_t size() const {
        std::lock_guard lk(m_);
        return map_.size();
    }
    void clear() {
        std::lock_guard lk(m_);
        map_.clear();
    }

private:
    mutable std::mutex m_;
    std::unordered_map<K, V> map_;
};

}  // namespace nqw::registry
