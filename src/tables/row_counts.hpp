#pragma once
// Row counts of the main tables, for the server's metrics. Runs on a connection the caller
// holds and throws database failures; it reads no record, so none can fail to parse.

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvo::db {
class Conn;
}

namespace orvo::store {

struct TableRows {
  std::string_view table;
  std::int64_t rows;
};

}  // namespace orvo::store

namespace orvo::store::row_counts {

// workspaces, users, channels, messages, documents and groups, in that order. Each is counted by
// a statement of its own, in that order, and the first failure ends the count.
std::vector<TableRows> main_tables(db::Conn& conn);

// The users table's alone.
std::int64_t users(db::Conn& conn);

}  // namespace orvo::store::row_counts
