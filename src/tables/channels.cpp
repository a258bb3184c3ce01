/*
 * Keeps channels and their memberships in SQLite, each row holding a JSON record beside the
 * columns that queries filter and sort on. Single channels are read through find, on which get,
 * find_record and get_record build, and records are written back through save. Deleting a channel
 * leaves its membership rows behind, so is_member, remove_member and member_ids also require the
 * channel's own row.
 */
#include "tables/channels.hpp"

#include <fmt/format.h>

#include "call/params.hpp"
#include "db/db.hpp"
#include "tables/stored_records.hpp"
#include "tables/user_ids.hpp"

namespace orvo::store {

// A text stamp or a stored number such as 5 gives true; null or no key at all gives false. The
// number reaches the answer through rest, since the typed member takes only text.
bool is_archived(const Channel& channel) {
  // A stamp of another type than text stays in `rest`; it still archives.
  if (channel.archived_at.is_absent()) return channel.rest.contains("archived_at");
  return !channel.archived_at.is_null();
}

}  // namespace orvo::store

namespace orvo::store::channels {

namespace {

using nlohmann::json;

constexpr std::string_view kSelect = "SELECT data FROM channels WHERE id = ?1";
constexpr std::string_view kExists = "SELECT 1 FROM channels WHERE id = ?1";
constexpr std::string_view kWorkspaceOf = "SELECT workspace_id FROM channels WHERE id = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO channels (workspace_id, data, created_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kUpdateData = "UPDATE channels SET data = ?1 WHERE id = ?2";
constexpr std::string_view kDelete = "DELETE FROM channels WHERE id = ?1";
constexpr std::string_view kListOfMember =
    "SELECT c.data FROM channels c JOIN channel_members cm ON cm.channel_id = c.id "
    "WHERE c.workspace_id = ?1 AND cm.user_id = ?2 ORDER BY c.created_at, c.id";
constexpr std::string_view kList =
    "SELECT data FROM channels WHERE workspace_id = ?1 ORDER BY created_at, id";
// json_extract raises an error on malformed JSON, which fails the whole statement and not just
// that row; find_dm catches it. The two subqueries make sure that both users belong to the same
// channel.
constexpr std::string_view kFindDm =
    "SELECT c.data FROM channels c WHERE json_extract(c.data, '$.kind') = 'dm' "
    "AND c.id IN (SELECT channel_id FROM channel_members WHERE user_id = ?1) "
    "AND c.id IN (SELECT channel_id FROM channel_members WHERE user_id = ?2) LIMIT 1";
constexpr std::string_view kAddMember =
    "INSERT OR IGNORE INTO channel_members (channel_id, user_id, data) VALUES (?1, ?2, ?3)";
// Memberships outlive their channel in the file; only those of a live channel count.
constexpr std::string_view kRemoveMember =
    "DELETE FROM channel_members WHERE channel_id = ?1 AND user_id = ?2 "
    "AND EXISTS (SELECT 1 FROM channels WHERE id = ?1)";
constexpr std::string_view kIsMember =
    "SELECT COUNT(*) FROM channel_members WHERE channel_id = ?1 AND user_id = ?2 "
    "AND EXISTS (SELECT 1 FROM channels WHERE id = ?1)";
constexpr std::string_view kMembership =
    "SELECT data FROM channel_members WHERE channel_id = ?1 AND user_id = ?2";
constexpr std::string_view kMemberList =
    "SELECT cm.data, u.data FROM channel_members cm JOIN users u ON u.id = cm.user_id "
    "WHERE cm.channel_id = ?1";
constexpr std::string_view kMemberIds =
    "SELECT user_id FROM channel_members WHERE channel_id = ?1 "
    "AND EXISTS (SELECT 1 FROM channels WHERE id = ?1) ORDER BY user_id";

json membership_json(std::string_view text) {
  // AsEmptyObject yields {} for unparsable text, so there is a value to dereference. Text such as
  // [1] parses but is no object, hence the second check.
  json membership = *parse_record(text, Unparsable::AsEmptyObject);
  return membership.is_object() ? membership : json::object();
}

std::optional<std::string> name_of_user(std::string_view text) {
  // Unparsable text becomes null here and so fails the object test below, giving no name instead
  // of an error.
  const json user = *parse_record(text, Unparsable::AsNull);
  if (!user.is_object()) return std::nullopt;
  const auto name = user.find("name");
  if (name == user.end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

}  // namespace

RpcError not_found(std::uint64_t id) {
  return RpcError::not_found(fmt::format("Ticket {} not found", id));
}

std::optional<json> find(db::Conn& conn, std::uint64_t id) {
  return load_record(conn, kSelect, id);
}

std::optional<Channel> find_record(db::Conn& conn, std::uint64_t id) {
  auto channel = find(conn, id);
  if (!channel) return std::nullopt;
  return read_record<Channel>(std::move(*channel));
}

json get(db::Conn& conn, std::uint64_t id) {
  auto channel = find(conn, id);
  if (!channel) throw not_found(id);
  // The dereferenced optional is an lvalue, so without the move the whole JSON tree would be
  // copied.
  return std::move(*channel);
}

Channel get_record(db::Conn& conn, std::uint64_t id) {
  return read_record<Channel>(get(conn, id));
}

bool exists(db::Conn& conn, std::uint64_t id) {
  return row_exists(conn, kExists, id);
}

std::vector<Channel> list(db::Conn& conn, std::uint64_t workspace_id,
                          std::optional<std::uint64_t> member_of) {
  std::vector<Channel> channels;
  const auto workspace = lookup_id(workspace_id);
  const auto member = member_of ? lookup_id(*member_of) : std::nullopt;
  // An out-of-range member_of leaves member empty, just as no filter does. Both are tested because
  // treating the two cases alike would list every channel of the workspace.
  if (!workspace || (member_of && !member)) return channels;
  auto stmt = conn.prepare(member_of ? kListOfMember : kList);
  stmt.bind(1, *workspace);
  if (member) stmt.bind(2, *member);
  while (stmt.step()) {
    auto channel = parse_record(stmt.text(0), Unparsable::Skip);
    if (channel && channel->is_object()) channels.push_back(read_record<Channel>(*channel));
  }
  return channels;
}

// The record contains its own id, which exists only after the insert, so the row first goes in
// with empty data and save then fills it. If SQLite assigns 42, the stored record and the returned
// one both carry id 42.
Channel create(db::Conn& conn, Channel record) {
  auto insert = conn.prepare(kInsert);
  // value() throws std::bad_optional_access when the record has no workspace, before anything is
  // written.
  insert.bind(1, record.workspace_id.value()).bind(2, std::string_view());
  insert.bind(3, record.created_at);
  insert.run();
  // Has to be read before any other insert on this connection, which would replace the value.
  record.id = conn.last_insert_rowid();
  save(conn, static_cast<std::uint64_t>(*record.id), record);
  return record;
}

void save(db::Conn& conn, std::uint64_t id, const Channel& record) {
  const auto row = lookup_id(id);
  if (!row) return;
  // The whole data text is replaced, so an update must pass the full record, including rest, or
  // the missing fields are lost. The workspace_id and created_at columns keep their inserted
  // values, and list goes on filtering and sorting by those.
  conn.prepare(kUpdateData).bind(1, to_stored_text(record_json(record))).bind(2, *row).run();
}

bool remove(db::Conn& conn, std::uint64_t id) {
  return delete_row(conn, kDelete, id);
}

std::optional<Channel> find_dm(db::Conn& conn, std::uint64_t user_a, std::uint64_t user_b) {
  const auto a = lookup_id(user_a);
  const auto b = lookup_id(user_b);
  if (!a || !b) return std::nullopt;
  // The text is carried out of the try block so that parsing happens after it. A failed query then
  // means no channel, while a found record that does not parse still throws.
  std::string text;
  try {
    auto stmt = conn.prepare(kFindDm);
    stmt.bind(1, *a).bind(2, *b);
    if (!stmt.step()) return std::nullopt;
    text = stmt.text(0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return read_record<Channel>(parse_stored(text));
}

std::optional<std::uint64_t> workspace_of(db::Conn& conn, std::optional<std::uint64_t> channel_id) {
  const auto row = channel_id ? lookup_id(*channel_id) : std::nullopt;
  if (!row) return std::nullopt;
  try {
    const auto workspace = conn.query_int64_bound(kWorkspaceOf, *row);
    // The column is signed, and casting -1 would give 18446744073709551615, an id that names no
    // workspace.
    if (workspace && *workspace >= 0) return static_cast<std::uint64_t>(*workspace);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool add_member(db::Conn& conn, const ChannelMember& record) {
  conn.prepare(kAddMember)
      .bind(1, record.channel_id.value())
      .bind(2, record.user_id.value())
      .bind(3, to_stored_text(record_json(record)))
      .run();
  // An ignored insert changes no rows, so this is false when the membership was already there.
  return conn.changes() > 0;
}

bool remove_member(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id) {
  const auto channel = lookup_id(channel_id);
  const auto user = lookup_id(user_id);
  if (!channel || !user) return false;
  conn.prepare(kRemoveMember).bind(1, *channel).bind(2, *user).run();
  return conn.changes() > 0;
}

std::vector<ListedMember> members(db::Conn& conn, std::uint64_t channel_id) {
  std::vector<ListedMember> listed;
  const auto row = lookup_id(channel_id);
  if (!row) return listed;
  auto stmt = conn.prepare(kMemberList);
  stmt.bind(1, *row);
  while (stmt.step()) {
    listed.push_back(
        {read_record<ChannelMember>(membership_json(stmt.text(0))), name_of_user(stmt.text(1))});
  }
  return listed;
}

bool is_member(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id) {
  const auto channel = lookup_id(channel_id);
  const auto user = lookup_id(user_id);
  if (!channel || !user) return false;
  auto stmt = conn.prepare(kIsMember);
  stmt.bind(1, *channel).bind(2, *user);
  // COUNT yields a row even when nothing matches, so a successful step proves nothing; the count
  // itself is the answer.
  return stmt.step() && stmt.int64(0) > 0;
}

bool is_member_or_false(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id) {
  try {
    return is_member(conn, channel_id, user_id);
  } catch (const std::exception&) {
    return false;
  }
}

bool is_admin(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id) {
  const auto channel = lookup_id(channel_id);
  const auto user = lookup_id(user_id);
  if (!channel || !user) return false;
  auto stmt = conn.prepare(kMembership);
  stmt.bind(1, *channel).bind(2, *user);
  if (!stmt.step()) return false;
  // role is optional, and comparing an empty optional with "admin" gives false, so a membership
  // without a role needs no check of its own.
  return read_record<ChannelMember>(membership_json(stmt.text(0))).role == "admin";
}

std::vector<std::uint64_t> member_ids(db::Conn& conn, std::uint64_t channel_id) {
  return read_user_ids(conn, kMemberIds, channel_id);
}

}  // namespace orvo::store::channels
