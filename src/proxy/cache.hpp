#pragma once
// Cache: a least-recently-used cache. Get and Add put an entry at the front; beyond
// MaxEntries (0: no limit) the entry at the back goes. Not safe for concurrent use: a
// cache shared by several connections is guarded by its owner's lock.

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tuv::proxy {

template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  explicit Cache(size_t max_entries = 0) : MaxEntries(max_entries) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Called with the key and value of every entry that leaves the cache.
  std::function<void(const K&, const V&)> OnEvicted;
  size_t MaxEntries;

  void Add(const K& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      ll_.splice(ll_.begin(), ll_, it->second);
      it->second->second = std::move(value);
      return;
    }
    ll_.emplace_front(key, std::move(value));
    index_.emplace(key, ll_.begin());
    if (MaxEntries != 0 && ll_.size() > MaxEntries) RemoveOldest();
  }

  // The value and true, moving the entry to the front; nothing and false when absent.
  std::pair<std::optional<V>, bool> Get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return {std::nullopt, false};
    ll_.splice(ll_.begin(), ll_, it->second);
    return {it->second->second, true};
  }

  void Remove(const K& key) {
    if (auto it = index_.find(key); it != index_.end()) RemoveElement(it->second);
  }

  void RemoveOldest() {
    if (!ll_.empty()) RemoveElement(std::prev(ll_.end()));
  }

  size_t Len() const { return ll_.size(); }

  void Clear() {
    if (OnEvicted)
      for (const auto& [k, v] : ll_) OnEvicted(k, v);
    ll_.clear();
    index_.clear();
  }

 private:
  using Entry = std::pair<K, V>;
  using Iter = typename std::list<Entry>::iterator;

  void RemoveElement(Iter e) {
    Entry entry = std::move(*e);
    index_.erase(entry.first);
    ll_.erase(e);
    if (OnEvicted) OnEvicted(entry.first, entry.second);
  }

  std::list<Entry> ll_;  // most recently used first
  std::unordered_map<K, Iter, Hash> index_;
};

}  // namespace tuv::proxy
