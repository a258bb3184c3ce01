#pragma once
// A cache of resolved identities keyed by header text or device address. Only successful
// look-ups are stored; entries leave only when a user is deleted or a device re-bound, after
// that change has been committed.
//
// A miss is read from a snapshot that may predate such a change. Every erasure moves the
// cache's generation on, so a miss stores its answer only when no erasure happened since it
// took `generation()`, before opening its snapshot: a stale answer is dropped, not cached.

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "call/caller.hpp"
#include "net/address.hpp"

namespace orvo {

struct CachedIdentity {
  std::uint64_t user_id;
  CallerRole role;
};

template <typename Key, typename Hash = std::hash<Key>>
class IdentityCache {
 public:
  std::optional<CachedIdentity> find(const Key& key) const {
    const std::shared_lock lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  std::uint64_t generation() const {
    const std::shared_lock lock(mutex_);
    return generation_;
  }

  // Stores a miss's answer unless an erasure happened after `seen` was taken; replaces an entry
  // that a concurrent miss inserted meanwhile.
  void insert(const Key& key, CachedIdentity identity, std::uint64_t seen) {
    const std::unique_lock lock(mutex_);
    if (seen == generation_) entries_.insert_or_assign(key, identity);
  }

  void erase(const Key& key) {
    const std::unique_lock lock(mutex_);
    ++generation_;
    entries_.erase(key);
  }

  void erase_user(std::uint64_t user_id) {
    const std::unique_lock lock(mutex_);
    ++generation_;
    std::erase_if(entries_, [&](const auto& entry) { return entry.second.user_id == user_id; });
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<Key, CachedIdentity, Hash> entries_;
  std::uint64_t generation_ = 0;
};

struct Ipv6Hash {
  std::size_t operator()(const net::Ipv6Bytes& address) const {
    std::uint64_t high = 0, low = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      high = high << 8 | address[i];
      low = low << 8 | address[8 + i];
    }
    return std::hash<std::uint64_t>{}(high * 0x9e3779b97f4a7c15ULL ^ low);
  }
};

using HeaderIdentityCache = IdentityCache<std::string>;
using PeerIdentityCache = IdentityCache<net::Ipv6Bytes, Ipv6Hash>;

}  // namespace orvo
