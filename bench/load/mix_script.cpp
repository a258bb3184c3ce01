/*
 * Plans the calls of one connection: next() takes the callers in turn, draws a method from the
 * weighted table and builds the whole HTTP request. answered() looks only at replies to
 * message.send and remembers the new message id per channel, which lets later turns plan calls
 * that name a message. The two share sent_to_, so each answer must be handed in before the
 * following next(). All random choices come from one seeded generator, so the same seed, settings
 * and answers give the same sequence.
 */
#include <array>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "http_response.hpp"
#include "script.hpp"

namespace orvo::load {

namespace {

using nlohmann::json;

// Message words come from a small vocabulary so that a search matches a few messages in a
// thousand, as a real search would, instead of every message in the database.
constexpr int kVocabulary = 500;

struct Turn {
  std::uint64_t caller;
  std::uint64_t channel;
  std::optional<std::uint64_t> last_message;  // the newest message this script saw in `channel`
  std::uint64_t other_user;
  std::mt19937& random;

  std::string word() {
    return "w" + std::to_string(std::uniform_int_distribution<int>(0, kVocabulary - 1)(random));
  }
};

struct MixEntry {
  std::string_view method;
  int weight;
  bool needs_message;  // falls back to the first entry until a message is known
  json (*params)(Turn&);
};

// Reads dominate; writes (send, read cursor, presence; one call in seven) stay near 0.5 per
// second per user at one call every 300 ms, under the write budget of 60 a minute.
const std::array<MixEntry, 12> kMix{{
    {"message.list", 32, false,
     [](Turn& t) {
       return json{{"channel_id", t.channel}, {"limit", 50}};
     }},
    {"message.get", 10, true,
     [](Turn& t) {
       return json{{"id", *t.last_message}};
     }},
    {"channel.list", 8, false,
     [](Turn& t) {
       return json{{"workspace_id", kDevWorkspace}, {"member_of", t.caller}};
     }},
    {"read.unread_counts", 6, false,
     [](Turn&) {
       return json{{"workspace_id", kDevWorkspace}};
     }},
    {"user.get", 5, false,
     [](Turn& t) {
       return json{{"id", t.other_user}};
     }},
    {"message.search", 3, false,
     [](Turn& t) {
       return json{{"query", t.word()}, {"limit", 20}};
     }},
    {"message.send", 8, false,
     [](Turn& t) {
       return json{{"channel_id", t.channel},
                   {"content", "load " + t.word() + " " + t.word() + " " + t.word()}};
     }},
    {"read.mark", 4, true,
     [](Turn& t) {
       return json{{"channel_id", t.channel}, {"last_read_msg", *t.last_message}};
     }},
    {"typing.relay", 16, false,
     [](Turn& t) {
       return json{{"channel_id", t.channel},
                   {"kind", "start"},
                   {"user_name", "User " + std::to_string(t.caller)}};
     }},
    {"presence.set_status_text", 1, false,
     [](Turn& t) {
       return json{{"status_text", "on " + t.word()}};
     }},
    {"presence.mark_connection", 1, false,
     [](Turn&) {
       return json{{"online", true}};
     }},
    {"system.ping", 6, false, [](Turn&) { return json::object(); }},
}};

class MixScript final : public Script {
 public:
  MixScript(const MixSettings& settings, std::vector<std::uint64_t> callers, std::uint32_t seed)
      : settings_(settings), callers_(std::move(callers)), random_(seed) {
    // next() and channel_of() take remainders by these three sizes, so none of them may be zero.
    if (callers_.empty()) throw std::invalid_argument("the mix needs callers (--users)");
    if (settings_.channels.empty()) throw std::invalid_argument("the mix needs --channels");
    if (settings_.users <= 0) throw std::invalid_argument("the mix needs --users");
    int total = 0;
    for (const auto& entry : kMix) total += entry.weight;
    // The upper bound is inclusive: the weights add up to 100, so tickets run from 0 to 99.
    pick_ = std::uniform_int_distribution<int>(0, total - 1);
  }

  PlannedCall next() override {
    const std::uint64_t caller = callers_[next_caller_];
    next_caller_ = (next_caller_ + 1) % callers_.size();
    const std::uint64_t channel = channel_of(caller);
    const auto known = last_message_.find(channel);
    // Drawn on each call, even when the chosen method ignores it. With first_user 1 and 1000 users
    // the ids run from 1 to 1000, the caller's own included.
    const std::uint64_t other_user =
        settings_.first_user + random_() % static_cast<std::uint64_t>(settings_.users);
    Turn turn{caller, channel, std::nullopt, other_user, random_};
    if (known != last_message_.end()) turn.last_message = known->second;

    const MixEntry* entry = &pick();
    // Until a send into this channel has been answered, message.get and read.mark turn into
    // message.list, whose share is then 32 + 10 + 4 = 46 in 100. Their params functions
    // dereference last_message unchecked.
    if (entry->needs_message && !turn.last_message) entry = &kMix.front();
    json params = entry->params(turn);
    params["caller_id"] = caller;
    const json body{{"jsonrpc", "2.0"},
                    {"id", ++calls_},
                    {"method", entry->method},
                    {"params", std::move(params)}};
    request_ = rpc_request(body.dump());
    sent_to_ = entry->method == "message.send" ? std::optional(channel) : std::nullopt;
    return {entry->method, request_};
  }

  void answered(std::string_view body) override {
    if (!sent_to_ || is_error_body(body)) return;
    // Parsing without exceptions turns bad JSON into a discarded value, in which find() meets
    // nothing, so a malformed answer is ignored.
    const json answer = json::parse(body, nullptr, false);
    const auto result = answer.find("result");
    if (result == answer.end()) return;
    const auto id = result->find("id");
    if (id != result->end() && id->is_number_unsigned())
      last_message_[*sent_to_] = id->get<std::uint64_t>();
  }

 private:
  const MixEntry& pick() {
    // Walks the table, taking off each weight it passes. Ticket 45 is not below 32 and leaves 13,
    // is not below 10 and leaves 3, which is below 8: channel.list.
    int ticket = pick_(random_);
    for (const auto& entry : kMix) {
      if (ticket < entry.weight) return entry;
      ticket -= entry.weight;
    }
    return kMix.front();
  }

  // Must follow the membership rule of MixSettings, or callers would use channels they did not
  // join. With first_user 1 and three channels, user 5 gives (5 - 1) % 3 = 1, so channels[1].
  // `user` must not be below first_user, as the subtraction is unsigned.
  std::uint64_t channel_of(std::uint64_t user) const {
    return settings_.channels[(user - settings_.first_user) % settings_.channels.size()];
  }

  MixSettings settings_;
  std::vector<std::uint64_t> callers_;
  std::size_t next_caller_ = 0;
  std::mt19937 random_;
  std::uniform_int_distribution<int> pick_;
  std::unordered_map<std::uint64_t, std::uint64_t> last_message_;  // channel → message id
  // Channel of the message.send whose answer is awaited; empty after any other call.
  std::optional<std::uint64_t> sent_to_;
  std::uint64_t calls_ = 0;
  std::string request_;
};

}  // namespace

std::unique_ptr<Script> make_mix_script(const MixSettings& settings,
                                        std::vector<std::uint64_t> callers, std::uint32_t seed) {
  return std::make_unique<MixScript>(settings, std::move(callers), seed);
}

}  // namespace orvo::load
