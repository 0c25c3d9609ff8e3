#pragma once
// Map<K, V>: a typed map that any number of tasks may use at once. Single-key operations
// are atomic; the lock is internal and never held while calling back into the caller
// (Range visits a snapshot, so a visitor may store into or delete from the same map).

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tuv {

template <class K, class V, class Hash = std::hash<K>>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value for key and whether it was there; a missing key gives V{} and false.
  std::pair<V, bool> Load(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return {V{}, false};
    return {it->second, true};
  }

  void Store(const K& key, V value) {
    std::unique_lock lock(mu_);
    m_.insert_or_assign(key, std::move(value));
  }

  // The value now in the map and whether it was already there.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = m_.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  // The removed value and whether it was there.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return {V{}, false};
    V v = std::move(it->second);
    m_.erase(it);
    return {std::move(v), true};
  }

  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    m_.erase(key);
  }

  // The previous value and whether there was one.
  std::pair<V, bool> Swap(const K& key, V value) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) {
      m_.emplace(key, std::move(value));
      return {V{}, false};
    }
    V prev = std::exchange(it->second, std::move(value));
    return {std::move(prev), true};
  }

  // Replaces the value only when it currently equals old.
  bool CompareAndSwap(const K& key, const V& old, V value) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end() || !(it->second == old)) return false;
    it->second = std::move(value);
    return true;
  }

  // Removes the entry only when its value currently equals old.
  bool CompareAndDelete(const K& key, const V& old) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end() || !(it->second == old)) return false;
    m_.erase(it);
    return true;
  }

  // Calls visit(key, value) for each entry until it answers false.
  template <class F>
  void Range(F&& visit) const {
    for (auto& [k, v] : Snapshot()) {
      if (!std::invoke(visit, k, v)) return;
    }
  }

  size_t Len() const {
    std::shared_lock lock(mu_);
    return m_.size();
  }

  std::vector<K> Keys() const {
    std::shared_lock lock(mu_);
    std::vector<K> out;
    out.reserve(m_.size());
    for (auto& kv : m_) out.push_back(kv.first);
    return out;
  }

  std::vector<V> Values() const {
    std::shared_lock lock(mu_);
    std::vector<V> out;
    out.reserve(m_.size());
    for (auto& kv : m_) out.push_back(kv.second);
    return out;
  }

  void Clear() {
    std::unique_lock lock(mu_);
    m_.clear();
  }

  // A copy of every entry, in no particular order.
  std::vector<std::pair<K, V>> Snapshot() const {
    std::shared_lock lock(mu_);
    return {m_.begin(), m_.end()};
  }

 private:

  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> m_;
};

}  // namespace tuv
