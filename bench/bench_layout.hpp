#pragma once
// The shape of the benchmark database: users and channels are numbered from 1, and user u is a
// member of channel c when (u + c) % 5 == 0, so every user is in a fifth of the channels and
// every channel has a fifth of the users.

#include <cstdint>
#include <random>

namespace orvo::bench {

inline bool is_member(std::int64_t user, std::int64_t channel) {
  return (user + channel) % 5 == 0;
}

// A member of `channel`, chosen at random among `users` users.
inline std::int64_t random_member(std::int64_t channel, std::int64_t users,
                                  std::mt19937_64& random) {
  const std::int64_t first = channel % 5 == 0 ? 5 : 5 - channel % 5;
  const std::int64_t count = (users - first) / 5 + 1;
  return first + 5 * static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(count));
}

}  // namespace orvo::bench
