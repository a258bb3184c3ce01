#include "tables/row_counts.hpp"

#include <array>
#include <utility>

#include "db/db.hpp"

namespace orvo::store::row_counts {

namespace {

constexpr std::string_view kCountUsers = "SELECT COUNT(*) FROM users";
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCounts{{
    {"workspaces", "SELECT COUNT(*) FROM workspaces"},
    {"users", kCountUsers},
    {"channels", "SELECT COUNT(*) FROM channels"},
    {"messages", "SELECT COUNT(*) FROM messages"},
    {"documents", "SELECT COUNT(*) FROM documents"},
    {"groups", "SELECT COUNT(*) FROM groups"},
}};

}  // namespace

std::vector<TableRows> main_tables(db::Conn& conn) {
  std::vector<TableRows> counts;
  counts.reserve(kCounts.size());
  for (const auto& [table, sql] : kCounts) {
    counts.push_back({table, conn.query_int64(sql).value_or(0)});
  }
  return counts;
}

std::int64_t users(db::Conn& conn) {
  return conn.query_int64(kCountUsers).value_or(0);
}

}  // namespace orvo::store::row_counts
