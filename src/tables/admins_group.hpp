#pragma once
// The server-wide "admins" group, whose members hold the admin right everywhere. Runs on the
// locked connection and throws database failures. It reads no record, so none can fail to
// parse; the group, membership and right it makes carry the record "{}".

#include <cstdint>

namespace orvo::db {
class Conn;
}

namespace orvo::store::admins_group {

// Makes the user a member of the group, creating the group and its admin right where missing;
// what is there already is kept. Internal "the admins group could not be created" when no group
// can be found after creating it.
void grant(db::Conn& conn, std::int64_t user_id);

}  // namespace orvo::store::admins_group
