#pragma once
// Full-text search over the messages of the channels a search may read, at a cost that follows
// the matches those channels hold rather than the matches in the whole file.
//
// Relevance ranks only the newest kRankedMatches visible matches: the best `limit` of those,
// best first, ties newest first. Recent gives the newest `limit` visible matches. A phrase with
// at most kRankedMatches matches in the whole file (and no more than the scan budget) has them
// all ranked, and only the best are checked against the channels. Otherwise matches are scanned
// newest first; the first kScanBudget are checked against the channels one by one, and once that
// budget is spent without enough visible matches the rest are found inside the index, narrowed
// to those channels there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo::db {
class Conn;
}

namespace orvo::store::message_search {

inline constexpr std::size_t kRankedMatches = 2000;
inline constexpr std::size_t kScanBudget = 20'000;

enum class Order { Relevance, Recent };

// Whose channels are searched: the caller's member channels, those of the workspace, or both
// at once; neither searches every channel.
struct Scope {
  std::optional<std::int64_t> member;
  std::optional<std::int64_t> workspace;
};

// The whole query as one FTS5 phrase of the content column: operators and column filters
// typed by users are words.
std::string content_phrase(const std::string& query);

// The stored records (`data`) of the matching messages, in the order of `order`; deleted
// channels' messages are never found.
std::vector<std::string> find(db::Conn& conn, const std::string& query, const Scope& scope,
                              Order order, std::size_t limit,
                              std::size_t scan_budget = kScanBudget);

}  // namespace orvo::store::message_search
