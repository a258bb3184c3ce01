#pragma once
// Rights granted to groups, and the check every mutation passes. A user holds the rights of
// every group that contains it, directly or through nested groups (up to ten levels up).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "call/caller.hpp"
#include "tables/group_rights.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo {

// A right and the workspaces it covers (empty: every workspace).
using ResolvedRight = store::GrantedRight;

// Appends to `found`, depth first and without repetitions, the groups that contain `member`
// (a user at depth 0, a group above); stops below depth 9. Ends on any graph without recursing
// on the call stack. Runs on the locked connection; database errors are thrown.
void collect_groups(db::Conn& conn, std::uint64_t member, std::vector<std::uint64_t>& found,
                    std::unordered_set<std::uint64_t>& seen, unsigned depth);

// The user's effective rights: one entry per right row of each group it belongs to. Rows whose
// workspace list does not parse are skipped.
std::vector<ResolvedRight> resolve_user_rights(db::Conn& conn, std::uint64_t user_id);

// Passes in development mode; otherwise throws Unauthenticated without a caller,
// PermissionDenied "caller '{caller}' lacks permission for '{action}'" when no right of the
// caller allows `action` in `scope`, Internal when the rights cannot be read. Runs on the locked
// connection.
void check_permission(db::Conn& conn, const Caller& caller, std::string_view action,
                      std::optional<std::uint64_t> scope);

}  // namespace orvo
