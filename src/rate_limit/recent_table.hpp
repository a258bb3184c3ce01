#pragma once
// RecentTable: per-key state kept in order of last use, with a hard cap on the number of keys,
// for limiters whose keys a client chooses (addresses, user ids in development mode). Keys
// whose state has run out, and beyond the cap the least recently used, are forgotten. Ordered
// look-ups: keys that a client picks cannot be made to collide. Not synchronised; the owner
// locks.

#include <cstddef>
#include <list>
#include <map>
#include <utility>

namespace orvo {

template <typename Key, typename Value>
class RecentTable {
 public:
  explicit RecentTable(std::size_t max_keys) : max_keys_(max_keys < 1 ? 1 : max_keys) {}

  // The value of `key`, now the most recently used; a new one from `make()` when absent.
  // First forgets, least recently used first, the keys whose value `expired(value)` says holds
  // nothing worth keeping (stopping at the first that does), and when a new key would exceed
  // the cap, the least recently used key whatever its value.
  template <typename Make, typename Expired>
  Value& touch(const Key& key, Make make, Expired expired) {
    while (!order_.empty() && expired(order_.back().second)) forget_oldest();
    if (const auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return order_.front().second;
    }
    if (index_.size() >= max_keys_) forget_oldest();
    order_.emplace_front(key, make());
    index_.emplace(key, order_.begin());
    return order_.front().second;
  }

  std::size_t size() const { return index_.size(); }

 private:
  using Order = std::list<std::pair<Key, Value>>;

  void forget_oldest() {
    index_.erase(order_.back().first);
    order_.pop_back();
  }

  std::size_t max_keys_;
  Order order_;  // most recently used first
  std::map<Key, typename Order::iterator> index_;
};

}  // namespace orvo
