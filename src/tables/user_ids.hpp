#pragma once
// Reading lists of user ids, for the stores whose queries answer with them.

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvo::db {
class Conn;
}

namespace orvo::store {

// The first column of every row `sql` (with ?1 = key) selects, in row order. Values that are
// not non-negative integers name no user and are skipped; a key beyond SQLite's range selects
// nothing.
std::vector<std::uint64_t> read_user_ids(db::Conn& conn, std::string_view sql, std::uint64_t key);

}  // namespace orvo::store
