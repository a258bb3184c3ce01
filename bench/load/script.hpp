#pragma once
// What one connection sends: the next request and what it learns from each answer. A fixed
// cycle of calls (--call) or the weighted mix of a chat client (--mix).

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo::load {

struct PlannedCall {
  std::string_view method;   // lives as long as the script
  std::string_view request;  // the whole HTTP request; valid until the next `next()`
};

class Script {
 public:
  virtual ~Script() = default;
  virtual PlannedCall next() = 0;
  // The body of the answer to the call `next()` planned last.
  virtual void answered(std::string_view body) { (void)body; }
};

struct CallSpec {
  std::string method;
  nlohmann::json params;
};

// Parses METHOD=PARAMS_JSON (PARAMS_JSON may be left out: {}). Throws on bad JSON.
CallSpec parse_call_spec(const std::string& spec);

// The dev-mode caller ids that connection `index` of `connections` speaks for, taken in turn:
// every user of first_user, first_user + step, ... (`users` of them) belongs to exactly one
// connection (or, with fewer users than connections, users are shared). Empty when `users` is 0.
std::vector<std::uint64_t> callers_of(int index, int connections, std::uint64_t first_user,
                                      int users, std::uint64_t step = 1);

// Each call of `calls` in order, the caller moving on after each round; `caller_id` goes into
// object params when there are callers.
std::unique_ptr<Script> make_cycle_script(const std::vector<CallSpec>& calls,
                                          std::vector<std::uint64_t> callers);

// The workspace of the development fixtures, where --populate makes its channels.
inline constexpr std::uint64_t kDevWorkspace = 1;

struct MixSettings {
  std::uint64_t first_user = 1;
  int users = 0;  // the population: first_user .. first_user + users - 1
  // User first_user + i is a member of channels[i % channels.size()] (as --populate leaves it).
  std::vector<std::uint64_t> channels;
};

// Reads, sends, typing, presence and search in the proportions of a chat client; `seed` makes
// a connection's sequence repeatable.
std::unique_ptr<Script> make_mix_script(const MixSettings& settings,
                                        std::vector<std::uint64_t> callers, std::uint32_t seed);

}  // namespace orvo::load
