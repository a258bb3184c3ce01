/*
 * Turns command-line call texts into calls, shares caller ids out among connections, and builds
 * the script that replays the calls in a circle. The constructor does all the rendering, and from
 * then on only the position in the circle changes.
 */
#include <algorithm>
#include <stdexcept>

#include "http_response.hpp"
#include "script.hpp"

namespace orvo::load {

namespace {

using nlohmann::json;

// Requests are rendered once, up front: at full speed the generator must cost the machine as
// little as possible, since it shares the processors with the server it measures.
class CycleScript final : public Script {
 public:
  // One whole round of calls is rendered per caller: 2 calls and 3 callers give 6 requests, the
  // first two naming the first caller. Without callers there is still one round, with no caller_id
  // added.
  CycleScript(const std::vector<CallSpec>& calls, const std::vector<std::uint64_t>& callers) {
    const std::size_t rounds = std::max<std::size_t>(callers.size(), 1);
    for (std::size_t round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        json params = calls[i].params;
        if (!callers.empty() && params.is_object()) params["caller_id"] = callers[round];
        const json body{
            {"jsonrpc", "2.0"}, {"id", i + 1}, {"method", calls[i].method}, {"params", params}};
        methods_.push_back(calls[i].method);
        requests_.push_back(rpc_request(body.dump()));
      }
    }
  }

  // The views returned point into vectors that never change after construction. The modulo needs
  // at least one request, which make_cycle_script ensures by refusing an empty list.
  PlannedCall next() override {
    const std::size_t at = next_;
    next_ = (next_ + 1) % requests_.size();
    return {methods_[at], requests_[at]};
  }

 private:
  std::vector<std::string> methods_;
  std::vector<std::string> requests_;
  std::size_t next_ = 0;
};

}  // namespace

CallSpec parse_call_spec(const std::string& spec) {
  const auto equals = spec.find('=');
  if (equals == 0) throw std::invalid_argument("--call without a method: " + spec);
  // Only the first '=' separates, so the JSON may contain more of them.
  if (equals == std::string::npos) return {spec, json::object()};
  return {spec.substr(0, equals), json::parse(spec.substr(equals + 1))};
}

std::vector<std::uint64_t> callers_of(int index, int connections, std::uint64_t first_user,
                                      int users, std::uint64_t step) {
  std::vector<std::uint64_t> callers;
  if (users <= 0) return callers;
  // With 2 users on 4 connections, connection 3 takes user 3 % 2 = 1, the same as connection 1.
  if (users <= connections) {
    callers.push_back(first_user + step * static_cast<std::uint64_t>(index % users));
    return callers;
  }
  // With 5 users on 2 connections, connection 1 takes users 1 and 3; from first_user 10 and step 5
  // those are ids 15 and 25.
  for (int user = index; user < users; user += connections) {
    callers.push_back(first_user + step * static_cast<std::uint64_t>(user));
  }
  return callers;
}

std::unique_ptr<Script> make_cycle_script(const std::vector<CallSpec>& calls,
                                          std::vector<std::uint64_t> callers) {
  if (calls.empty()) throw std::invalid_argument("no calls to make");
  return std::make_unique<CycleScript>(calls, callers);
}

}  // namespace orvo::load
