/*
 * Finds messages that contain a phrase, within the channels a scope admits, and returns their
 * stored JSON. find resolves the channels first. For relevance it tries to rank the complete set
 * of matches, which works when the phrase is rare. Otherwise newest_matches walks the index from
 * the highest rowid down and, if its budget runs out, continues with a query narrowed by channel.
 * Message ids double as index rowids, which is what lets a higher id stand for a newer message and
 * one bound join the two queries.
 */
#include "tables/message_search.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace orvo::store::message_search {

namespace {

constexpr std::string_view kMemberChannelsInWorkspace =
    "SELECT cm.channel_id FROM channel_members cm JOIN channels c ON c.id = cm.channel_id "
    "WHERE cm.user_id = ?1 AND c.workspace_id = ?2";
constexpr std::string_view kMemberChannels =
    "SELECT cm.channel_id FROM channel_members cm JOIN channels c ON c.id = cm.channel_id "
    "WHERE cm.user_id = ?1";
constexpr std::string_view kWorkspaceChannels = "SELECT id FROM channels WHERE workspace_id = ?1";
constexpr std::string_view kAllChannels = "SELECT id FROM channels";

// Every match, newest first; the rank only for those of the channels in ?2 (a JSON array).
constexpr std::string_view kScan =
    "SELECT messages_fts.rowid, CASE WHEN m.channel_id IN (SELECT value FROM json_each(?2)) "
    "THEN search_rank(messages_fts) END FROM messages_fts JOIN messages m ON m.id = "
    "messages_fts.rowid WHERE messages_fts MATCH ?1 ORDER BY messages_fts.rowid DESC";
// The matches below ?2, narrowed to the channels inside the index by ?1 and checked against
// the rows, which an entry written without its channel could otherwise escape.
constexpr std::string_view kNarrowed =
    "SELECT messages_fts.rowid, search_rank(messages_fts) FROM messages_fts JOIN messages m ON "
    "m.id = messages_fts.rowid WHERE messages_fts MATCH ?1 AND messages_fts.rowid < ?2 AND "
    "m.channel_id IN (SELECT value FROM json_each(?3)) ORDER BY messages_fts.rowid DESC LIMIT ?4";
constexpr std::string_view kRecord = "SELECT data FROM messages WHERE id = ?1";
constexpr std::string_view kNewestIds =
    "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid DESC LIMIT ?2";
constexpr std::string_view kEveryMatchRanked =
    "SELECT rowid, search_rank(messages_fts) FROM messages_fts WHERE messages_fts MATCH ?1";
constexpr std::string_view kChannelAndRecord =
    "SELECT channel_id, data FROM messages WHERE id = ?1";

struct Match {
  std::int64_t id;
  double rank;
};

// Picks one of four statements by which of member and workspace are set; the binds below must
// follow the same choice.
std::vector<std::int64_t> visible_channels(db::Conn& conn, const Scope& scope) {
  auto stmt = conn.prepare(scope.member && scope.workspace ? kMemberChannelsInWorkspace
                           : scope.member                  ? kMemberChannels
                           : scope.workspace               ? kWorkspaceChannels
                                                           : kAllChannels);
  if (scope.member) stmt.bind(1, *scope.member);
  // The workspace is ?2 only when a member takes ?1; in kWorkspaceChannels it is ?1 itself.
  if (scope.workspace) stmt.bind(scope.member ? 2 : 1, *scope.workspace);
  std::vector<std::int64_t> channels;
  while (stmt.step()) channels.push_back(stmt.int64(0));
  return channels;
}

// For channels 3 and 8 and the phrase content : "hi", this gives content : "hi" AND channel : ("3"
// OR "8"). The list must not be empty, or the parentheses would hold no term; find returns early
// in that case.
std::string narrowed_match(const std::string& phrase, const std::vector<std::int64_t>& channels) {
  std::string match = phrase + " AND channel : (";
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (i > 0) match += " OR ";
    match += '"' + std::to_string(channels[i]) + '"';
  }
  return match + ')';
}

// The newest `wanted` matches of the channels.
std::vector<Match> newest_matches(db::Conn& conn, const std::string& phrase,
                                  const std::vector<std::int64_t>& channels, bool narrowable,
                                  std::size_t wanted, std::size_t scan_budget) {
  const std::string channel_list = nlohmann::json(channels).dump();
  std::vector<Match> matches;
  // Set only when the scan stops on its budget. Left empty, it means the scan filled the request
  // or ran out of matches, and no second query is needed.
  std::optional<std::int64_t> scanned_down_to;
  {
    auto scan = conn.prepare(kScan);
    scan.bind(1, phrase).bind(2, channel_list);
    std::size_t scanned = 0;
    while (matches.size() < wanted && scan.step()) {
      // A null rank marks a match outside the channels. It is not kept but still counts towards
      // the budget, so a phrase common elsewhere cannot prolong the scan when narrowing is
      // possible.
      if (!scan.is_null(1)) matches.push_back({scan.int64(0), scan.real(1)});
      if (++scanned >= scan_budget && narrowable && matches.size() < wanted) {
        // With 50 wanted and a budget of 1000, a scan that has found 12 by its 1000th row stops at
        // that row's id. The narrowed query then takes ids strictly below it, at most 38, so no
        // match comes twice and the order stays newest first.
        scanned_down_to = scan.int64(0);
        break;
      }
    }
  }
  if (!scanned_down_to) return matches;
  auto narrowed = conn.prepare(kNarrowed);
  narrowed.bind(1, narrowed_match(phrase, channels))
      .bind(2, *scanned_down_to)
      .bind(3, channel_list)
      .bind(4, static_cast<std::int64_t>(wanted - matches.size()));
  while (narrowed.step()) matches.push_back({narrowed.int64(0), narrowed.real(1)});
  return matches;
}

// A lower rank is the better match, so -5 comes before -2; equal ranks put the newer message
// first.
bool better(const Match& a, const Match& b) {
  return a.rank != b.rank ? a.rank < b.rank : a.id > b.id;
}

// Every match of the phrase, ranked, when it has at most `most`; nothing when it has more.
std::optional<std::vector<Match>> every_match_ranked(db::Conn& conn, const std::string& phrase,
                                                     std::size_t most) {
  {
    auto newest = conn.prepare(kNewestIds);
    // One row beyond the limit is enough to tell "too many" from "just fits": with most at 200, a
    // 201st row ends the attempt. No rank is computed until the count is known to fit.
    newest.bind(1, phrase).bind(2, static_cast<std::int64_t>(most + 1));
    std::size_t count = 0;
    while (newest.step()) {
      if (++count > most) return std::nullopt;
    }
  }
  std::vector<Match> matches;
  auto ranked = conn.prepare(kEveryMatchRanked);
  ranked.bind(1, phrase);
  while (ranked.step()) matches.push_back({ranked.int64(0), ranked.real(1)});
  std::sort(matches.begin(), matches.end(), better);
  return matches;
}

// The records of the first `limit` matches in the channels, in the matches' order.
std::vector<std::string> first_visible(db::Conn& conn, const std::vector<Match>& matches,
                                       const std::vector<std::int64_t>& channels,
                                       std::size_t limit) {
  const std::unordered_set<std::int64_t> visible(channels.begin(), channels.end());
  std::vector<std::string> records;
  for (const auto& match : matches) {
    // The matches arrive best first, so the walk can stop at the limit, and the channels of the
    // remaining matches are not read.
    if (records.size() == limit) break;
    auto row = conn.prepare(kChannelAndRecord);
    row.bind(1, match.id);
    // A match without a message row, or in a channel outside the scope, is passed over and takes
    // no place in the limit.
    if (row.step() && visible.contains(row.int64(0))) records.push_back(row.text(1));
  }
  return records;
}

}  // namespace

// Makes the query a single quoted string for the content column, so words such as OR or * in it
// are text and not operators. Inner quotes are doubled: say "hi" becomes content : "say ""hi""".
std::string content_phrase(const std::string& query) {
  std::string quoted = "content : \"";
  for (const char c : query) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::vector<std::string> find(db::Conn& conn, const std::string& query, const Scope& scope,
                              Order order, std::size_t limit, std::size_t scan_budget) {
  if (limit == 0) return {};
  const auto channels = visible_channels(conn, scope);
  if (channels.empty()) return {};
  const std::string phrase = content_phrase(query);
  // A phrase with few matches in the whole file: all the visible ones are among them, so only
  // the best need their channel read, rather than every one.
  if (order == Order::Relevance) {
    if (const auto every =
            every_match_ranked(conn, phrase, std::min(kRankedMatches, scan_budget))) {
      return first_visible(conn, *every, channels, limit);
    }
  }
  // Every channel is visible without a member or a workspace: nothing to narrow to.
  const bool narrowable = scope.member || scope.workspace;
  // Relevance collects at least kRankedMatches candidates even for a small limit, so the ranking
  // has a choice. For a frequent phrase it therefore orders the newest visible matches, not all of
  // them.
  auto matches = newest_matches(conn, phrase, channels, narrowable,
                                order == Order::Relevance ? std::max(limit, kRankedMatches) : limit,
                                scan_budget);
  if (order == Order::Relevance) std::sort(matches.begin(), matches.end(), better);
  // Must follow the sort: cutting first would keep the newest matches instead of the best ones.
  if (matches.size() > limit) matches.resize(limit);
  std::vector<std::string> records;
  records.reserve(matches.size());
  for (const auto& match : matches) {
    auto record = conn.prepare(kRecord);
    record.bind(1, match.id);
    if (record.step()) records.push_back(record.text(0));
  }
  return records;
}

}  // namespace orvo::store::message_search
