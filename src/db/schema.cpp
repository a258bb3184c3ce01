// Opening the database: connection settings, tables and indexes, and in-place upgrades of
// files written by earlier versions. Every upgrade step looks at the live schema, so opening
// is idempotent and any older file reaches the current layout in one start.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "db/db.hpp"
#include "db/schema_version.hpp"
#include "db/search_index.hpp"
#include "db/search_rank.hpp"
#include "log/log.hpp"
#include "util/files.hpp"

namespace orvo::db {

namespace {

constexpr std::string_view kLogTarget = "orvo_roduzoriri_server::db";

// The writer reads through a memory map, which saves a copy and a system call per page and which
// its own commits leave in place. Writes still go through the write-ahead log. Its statement
// journal (the undo of each grouped call's savepoint) stays in memory: past 64 KiB SQLite would
// move it to a temporary file, made and removed again for almost every group.
constexpr const char* kSettings =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA mmap_size = 1073741824;"
    "PRAGMA temp_store = MEMORY;";
// Readers read through no memory map: a read that begins after another connection's commit
// drops the whole map and faults its pages in again, and under writes that cost each read more
// than the map saves (the chat mix: 11-13% less processor time per call without it). Their
// page cache is emptied at the same moments, so it needs only to hold one read's pages.
constexpr const char* kReaderSettings =
    "PRAGMA mmap_size = 0;"
    "PRAGMA cache_size = -2048;";

// SQLite's allocation statistics, which nothing here reads, cost a process-wide mutex on every
// allocation and free, and its connections allocate often: the writer and every reader would
// queue on that one lock. The setting must precede the library's first use.
void configure_library() {
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS workspaces (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  data TEXT NOT NULL,
  created_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT DEFAULT '',
  alias TEXT DEFAULT '',
  data TEXT NOT NULL,
  created_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS workspace_members (
  workspace_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (workspace_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_workspace_members_user ON workspace_members(user_id);
CREATE TABLE IF NOT EXISTS channels (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id INTEGER NOT NULL,
  data TEXT NOT NULL,
  created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_channels_workspace ON channels(workspace_id);
CREATE TABLE IF NOT EXISTS channel_members (
  channel_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (channel_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_channel_members_user_channel ON channel_members(user_id, channel_id);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  channel_id INTEGER NOT NULL,
  thread_id INTEGER,
  user_id INTEGER NOT NULL,
  created_at TEXT DEFAULT (datetime('now')),
  data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_channel ON messages(channel_id, created_at);
-- Unread counts read only the messages above a cursor.
CREATE INDEX IF NOT EXISTS idx_messages_channel_id ON messages(channel_id, id);
CREATE INDEX IF NOT EXISTS idx_messages_thread ON messages(thread_id, created_at);
CREATE INDEX IF NOT EXISTS idx_messages_user ON messages(user_id);
CREATE TABLE IF NOT EXISTS attachments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id INTEGER NOT NULL,
  data TEXT NOT NULL,
  created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);
CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id INTEGER NOT NULL,
  data TEXT NOT NULL,
  created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_documents_workspace ON documents(workspace_id);
CREATE TABLE IF NOT EXISTS document_collaborators (
  document_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (document_id, user_id)
);
CREATE TABLE IF NOT EXISTS read_cursors (
  channel_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (channel_id, user_id)
);
CREATE TABLE IF NOT EXISTS activity_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id INTEGER,
  user_id INTEGER,
  action TEXT NOT NULL,
  data TEXT NOT NULL,
  created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_activity_workspace ON activity_log(workspace_id);
CREATE INDEX IF NOT EXISTS idx_activity_created ON activity_log(created_at);
CREATE TABLE IF NOT EXISTS groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id INTEGER,
  name TEXT NOT NULL,
  data TEXT NOT NULL,
  created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_groups_workspace ON groups(workspace_id);
CREATE TABLE IF NOT EXISTS group_members (
  group_id INTEGER NOT NULL,
  member_id INTEGER NOT NULL,
  member_type TEXT NOT NULL CHECK(member_type IN ('user', 'group')),
  data TEXT NOT NULL,
  PRIMARY KEY (group_id, member_id)
);
CREATE INDEX IF NOT EXISTS idx_group_members_member ON group_members(member_id);
CREATE TABLE IF NOT EXISTS group_rights (
  group_id INTEGER NOT NULL,
  right TEXT NOT NULL CHECK(right IN ('admin', 'workspace_manage', 'channel_manage', 'workspace_admin', 'group_manage')),
  workspace_ids TEXT NOT NULL DEFAULT '[]',
  data TEXT NOT NULL,
  PRIMARY KEY (group_id, right)
);
CREATE INDEX IF NOT EXISTS idx_group_rights_group ON group_rights(group_id);
)sql";

constexpr const char* kBackfillFts =
    "INSERT OR IGNORE INTO messages_fts(rowid, content, channel) "
    "SELECT id, json_extract(data, '$.content'), channel_id FROM messages "
    "WHERE json_extract(data, '$.deleted_at') IS NULL "
    "AND id NOT IN (SELECT rowid FROM messages_fts);";

constexpr const char* kAddExternalId =
    "ALTER TABLE users ADD COLUMN external_id TEXT DEFAULT '';"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_users_external_id ON users(external_id) "
    "WHERE external_id != '';";

constexpr const char* kNullableAttachmentLink = R"sql(
CREATE TABLE attachments_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id INTEGER,
  data TEXT NOT NULL,
  created_at TEXT DEFAULT (datetime('now'))
);
INSERT INTO attachments_new SELECT * FROM attachments;
DROP TABLE attachments;
ALTER TABLE attachments_new RENAME TO attachments;
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);
)sql";

constexpr const char* kDeviceBindings = R"sql(
CREATE TABLE IF NOT EXISTS device_bindings (
  ostrale_addr TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_label TEXT,
  bound_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_device_bindings_user ON device_bindings(user_id);
)sql";

// The live top-level messages of each channel, which unread counts count: as entries of a
// primary key they are counted without reading a message row. Triggers keep the table in the
// same transaction as every write to `messages`, whoever makes it. Rows whose `data` is not JSON
// are never live. Made once, filled from the messages already there.
constexpr const char* kLiveRoots = R"sql(
CREATE TABLE live_roots (
  channel_id INTEGER NOT NULL,
  message_id INTEGER NOT NULL,
  PRIMARY KEY (channel_id, message_id)
) WITHOUT ROWID;
CREATE TRIGGER live_roots_insert AFTER INSERT ON messages
WHEN CASE WHEN json_valid(NEW.data) THEN json_extract(NEW.data, '$.deleted_at') IS NULL
  AND (NEW.thread_id IS NULL OR NEW.thread_id = 0) ELSE 0 END
BEGIN
  INSERT OR IGNORE INTO live_roots VALUES (NEW.channel_id, NEW.id);
END;
CREATE TRIGGER live_roots_delete AFTER DELETE ON messages
BEGIN
  DELETE FROM live_roots WHERE channel_id = OLD.channel_id AND message_id = OLD.id;
END;
INSERT INTO live_roots SELECT channel_id, id FROM messages
WHERE CASE WHEN json_valid(data) THEN json_extract(data, '$.deleted_at') IS NULL
  AND (thread_id IS NULL OR thread_id = 0) ELSE 0 END;
)sql";

// An edit or a pin leaves a message as live as it was: only a change of liveness, channel or id
// moves its key (and so the unread counters below).
constexpr const char* kLiveRootsUpdate = R"sql(
DROP TRIGGER IF EXISTS live_roots_update;
CREATE TRIGGER live_roots_update AFTER UPDATE ON messages
WHEN OLD.channel_id IS NOT NEW.channel_id OR OLD.id IS NOT NEW.id
  OR CASE WHEN json_valid(OLD.data) THEN json_extract(OLD.data, '$.deleted_at') IS NULL
    AND (OLD.thread_id IS NULL OR OLD.thread_id = 0) ELSE 0 END
  IS NOT CASE WHEN json_valid(NEW.data) THEN json_extract(NEW.data, '$.deleted_at') IS NULL
    AND (NEW.thread_id IS NULL OR NEW.thread_id = 0) ELSE 0 END
BEGIN
  DELETE FROM live_roots WHERE channel_id = OLD.channel_id AND message_id = OLD.id;
  INSERT OR IGNORE INTO live_roots SELECT NEW.channel_id, NEW.id
  WHERE CASE WHEN json_valid(NEW.data) THEN json_extract(NEW.data, '$.deleted_at') IS NULL
    AND (NEW.thread_id IS NULL OR NEW.thread_id = 0) ELSE 0 END;
END;
)sql";

// Counts of `live_roots` keys over ranges of each channel's ids, so that an unread count adds up
// a few dozen counters instead of reading every key above the cursor. Level 0 blocks partition
// the id line, each taking at most 64 ids appended in increasing order (`slots`; `last_id` the
// greatest taken); a block covers ids from its `first_id` to the next block's. Level 1 blocks
// start where level 0 blocks do and span 64 of them. A key lands in the block with the greatest
// `first_id` at or below it; a new block starts only above every key of the one before, so no
// key ever changes block and a write touches one counter per level. Empty blocks stay.
constexpr const char* kUnreadBlocks = R"sql(
CREATE TABLE unread_blocks (
  channel_id INTEGER NOT NULL,
  level INTEGER NOT NULL,
  first_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL,
  slots INTEGER NOT NULL,
  live INTEGER NOT NULL,
  PRIMARY KEY (channel_id, level, first_id)
) WITHOUT ROWID;
CREATE TRIGGER unread_blocks_insert AFTER INSERT ON live_roots
BEGIN
  INSERT INTO unread_blocks SELECT NEW.channel_id, 0, NEW.message_id, NEW.message_id - 1, 0, 0
  WHERE NOT EXISTS (SELECT 1 FROM unread_blocks WHERE channel_id = NEW.channel_id AND level = 0
    AND first_id = (SELECT MAX(first_id) FROM unread_blocks WHERE channel_id = NEW.channel_id
      AND level = 0 AND first_id <= NEW.message_id)
    AND (slots < 64 OR NEW.message_id <= last_id));
  INSERT INTO unread_blocks SELECT NEW.channel_id, 1, NEW.message_id, NEW.message_id - 1, 0, 0
  WHERE EXISTS (SELECT 1 FROM unread_blocks WHERE channel_id = NEW.channel_id AND level = 0
    AND first_id = NEW.message_id AND slots = 0)
  AND NOT EXISTS (SELECT 1 FROM unread_blocks WHERE channel_id = NEW.channel_id AND level = 1
    AND first_id = (SELECT MAX(first_id) FROM unread_blocks WHERE channel_id = NEW.channel_id
      AND level = 1 AND first_id <= NEW.message_id)
    AND (slots < 64 OR NEW.message_id <= last_id));
  UPDATE unread_blocks SET live = live + 1, last_id = MAX(last_id, NEW.message_id),
    slots = slots + EXISTS (SELECT 1 FROM unread_blocks WHERE channel_id = NEW.channel_id
      AND level = 0 AND first_id = NEW.message_id AND slots = 0)
  WHERE channel_id = NEW.channel_id AND level = 1 AND first_id = (SELECT MAX(first_id)
    FROM unread_blocks WHERE channel_id = NEW.channel_id AND level = 1
    AND first_id <= NEW.message_id);
  UPDATE unread_blocks SET live = live + 1, last_id = MAX(last_id, NEW.message_id),
    slots = slots + (NEW.message_id > last_id)
  WHERE channel_id = NEW.channel_id AND level = 0 AND first_id = (SELECT MAX(first_id)
    FROM unread_blocks WHERE channel_id = NEW.channel_id AND level = 0
    AND first_id <= NEW.message_id);
END;
CREATE TRIGGER unread_blocks_delete AFTER DELETE ON live_roots
BEGIN
  UPDATE unread_blocks SET live = live - 1
  WHERE channel_id = OLD.channel_id AND level = 0 AND first_id = (SELECT MAX(first_id)
    FROM unread_blocks WHERE channel_id = OLD.channel_id AND level = 0
    AND first_id <= OLD.message_id);
  UPDATE unread_blocks SET live = live - 1
  WHERE channel_id = OLD.channel_id AND level = 1 AND first_id = (SELECT MAX(first_id)
    FROM unread_blocks WHERE channel_id = OLD.channel_id AND level = 1
    AND first_id <= OLD.message_id);
END;
)sql";

// The blocks the triggers would have made had the keys come in id order, in one pass.
constexpr const char* kFillUnreadBlocks = R"sql(
WITH numbered AS (
  SELECT channel_id, message_id,
    ROW_NUMBER() OVER (PARTITION BY channel_id ORDER BY message_id) - 1 AS n FROM live_roots)
INSERT INTO unread_blocks (channel_id, level, first_id, last_id, slots, live)
SELECT channel_id, 0, MIN(message_id), MAX(message_id), COUNT(*), COUNT(*) FROM numbered
GROUP BY channel_id, n / 64
UNION ALL
SELECT channel_id, 1, MIN(message_id), MAX(message_id), (COUNT(*) + 63) / 64, COUNT(*)
FROM numbered GROUP BY channel_id, n / 4096;
)sql";

// Each cursor's message id as a column, kept by triggers from the record whoever writes it, and
// in an index beside the cursor's keys: unread counts read it from the index entry instead of
// parsing every cursor's record. A record that is not JSON has no position. Filled once from the
// cursors already there.
constexpr const char* kCursorPosition = R"sql(
ALTER TABLE read_cursors ADD COLUMN last_read_msg INTEGER;
CREATE TRIGGER read_cursors_position_insert AFTER INSERT ON read_cursors
BEGIN
  UPDATE read_cursors SET last_read_msg = CASE WHEN json_valid(NEW.data)
    THEN CAST(json_extract(NEW.data, '$.last_read_msg') AS INTEGER) END WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER read_cursors_position_update AFTER UPDATE OF data ON read_cursors
BEGIN
  UPDATE read_cursors SET last_read_msg = CASE WHEN json_valid(NEW.data)
    THEN CAST(json_extract(NEW.data, '$.last_read_msg') AS INTEGER) END WHERE rowid = NEW.rowid;
END;
UPDATE read_cursors SET last_read_msg = CASE WHEN json_valid(data)
  THEN CAST(json_extract(data, '$.last_read_msg') AS INTEGER) END;
CREATE INDEX idx_read_cursors_position ON read_cursors(channel_id, user_id, last_read_msg);
)sql";

// Sign-in tokens, apart from the users they sign in: each user may hold several, one set per
// requester. A pending token of an older file moves here with no requester of its own, and the
// users columns it leaves stay empty (a build before this table can still open the file).
constexpr const char* kSignInTokens = R"sql(
CREATE TABLE sign_in_tokens (
  id INTEGER PRIMARY KEY,
  token_hash TEXT NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  requester TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX idx_sign_in_tokens_requester ON sign_in_tokens(user_id, requester);
CREATE INDEX idx_sign_in_tokens_expiry ON sign_in_tokens(expires_at);
INSERT OR IGNORE INTO sign_in_tokens (token_hash, user_id, requester, expires_at)
SELECT magic_token_hash, id, '', COALESCE(magic_token_expires_at, 0) FROM users
WHERE magic_token_hash IS NOT NULL;
UPDATE users SET magic_token_hash = NULL, magic_token_expires_at = NULL
WHERE magic_token_hash IS NOT NULL OR magic_token_expires_at IS NOT NULL;
)sql";

// Every look-up by user also wants the channel: one index serves both and covers the pair.
constexpr const char* kMembershipsByUser = R"sql(
DROP INDEX IF EXISTS idx_channel_members_user;
)sql";

// The pending uploads of one uploader, counted before each upload. The expression reads NULL
// rather than fail for a record that does not parse.
constexpr const char* kPendingByUploader = R"sql(
CREATE INDEX IF NOT EXISTS idx_attachments_pending_uploader ON attachments(
  (CASE WHEN json_valid(data) THEN json_extract(data, '$.uploaded_by') END))
  WHERE message_id IS NULL;
)sql";

// The one row that /ready rewrites to learn whether the file still takes a commit.
constexpr const char* kReadinessProbe = R"sql(
CREATE TABLE IF NOT EXISTS readiness_probe (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  probed_at INTEGER NOT NULL
);
)sql";

struct ColumnInfo {
  std::string name;
  bool not_null;
};

// Rows whose name cannot be read are skipped.
std::vector<ColumnInfo> table_columns(SQLite::Database& database, const std::string& table) {
  std::vector<ColumnInfo> columns;
  SQLite::Statement query(database, "PRAGMA table_info(" + table + ")");
  while (query.executeStep()) {
    if (query.getColumn(1).getType() != SQLITE_TEXT) continue;
    columns.push_back({query.getColumn(1).getString(), query.getColumn(3).getInt() == 1});
  }
  return columns;
}

bool has_column(SQLite::Database& database, const std::string& table, std::string_view name) {
  for (const auto& column : table_columns(database, table)) {
    if (column.name == name) return true;
  }
  return false;
}

// Counts read as 0 when their query fails.
std::int64_t count_or_zero(SQLite::Database& database, const char* sql) {
  try {
    SQLite::Statement query(database, sql);
    return query.executeStep() ? query.getColumn(0).getInt64() : 0;
  } catch (const SQLite::Exception&) {
    return 0;
  }
}

void backfill_search_index(SQLite::Database& database) {
  const auto indexed = count_or_zero(database, "SELECT COUNT(*) FROM messages_fts");
  const auto messages = count_or_zero(database, "SELECT COUNT(*) FROM messages");
  if (indexed < messages) {
    // A failed back-fill only leaves the index short; it must not keep the server down.
    database.tryExec(kBackfillFts);
  }
}

void add_user_column_if_missing(SQLite::Database& database, std::string_view name,
                                std::string_view declaration) {
  if (has_column(database, "users", name)) return;
  database.exec("ALTER TABLE users ADD COLUMN " + std::string(name) + " " +
                std::string(declaration) + ";");
}

void make_attachment_link_nullable(SQLite::Database& database) {
  for (const auto& column : table_columns(database, "attachments")) {
    if (column.name == "message_id" && column.not_null) {
      database.exec(kNullableAttachmentLink);
      return;
    }
  }
}

// Counters of keys made afresh are stale: the counters are made afresh with them.
void add_live_roots(SQLite::Database& database) {
  if (database.tableExists("live_roots")) return;
  database.exec("DROP TABLE IF EXISTS unread_blocks;");
  database.exec(kLiveRoots);
  database.exec(kLiveRootsUpdate);
}

void add_unread_blocks(SQLite::Database& database) {
  if (database.tableExists("unread_blocks")) return;
  database.exec(kLiveRootsUpdate);
  database.exec(kUnreadBlocks);
  const auto keys = count_or_zero(database, "SELECT COUNT(*) FROM live_roots");
  ORVO_LOG(log::Level::Info, kLogTarget,
           "Filling unread counters for " + std::to_string(keys) + " live messages");
  const auto started = std::chrono::steady_clock::now();
  database.exec(kFillUnreadBlocks);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  ORVO_LOG(log::Level::Info, kLogTarget,
           "Filled unread counters in " + std::to_string(took.count()) + " ms");
}

void add_sign_in_tokens(SQLite::Database& database) {
  if (database.tableExists("sign_in_tokens")) return;
  database.exec(kSignInTokens);
}

void add_cursor_position(SQLite::Database& database) {
  if (has_column(database, "read_cursors", "last_read_msg")) return;
  database.exec(kCursorPosition);
}

void create_and_upgrade(SQLite::Database& database) {
  database.exec(kTables);
  create_search_index(database);
  add_user_column_if_missing(database, "alias", "TEXT DEFAULT ''");
  if (!has_column(database, "users", "external_id")) database.exec(kAddExternalId);
  make_attachment_link_nullable(database);
  add_user_column_if_missing(database, "role", "TEXT NOT NULL DEFAULT 'customer'");
  add_user_column_if_missing(database, "status", "TEXT NOT NULL DEFAULT 'active'");
  add_user_column_if_missing(database, "magic_token_hash", "TEXT");
  add_user_column_if_missing(database, "magic_token_expires_at", "INTEGER");
  add_user_column_if_missing(database, "email_verified_at", "INTEGER");
  add_user_column_if_missing(database, "federated_claim", "INTEGER NOT NULL DEFAULT 0");
  database.exec(kDeviceBindings);
  add_live_roots(database);
  add_unread_blocks(database);
  add_cursor_position(database);
  add_sign_in_tokens(database);
  database.exec(kMembershipsByUser);
  database.exec(kPendingByUploader);
  database.exec(kReadinessProbe);
  if (database.execAndGet("PRAGMA user_version").getInt() < kSchemaVersion) {
    database.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";");
  }
}

// A newer build may have changed what the rows mean; writing to its file could lose what it
// added. Read without a write connection, which would replay or checkpoint the log into it.
void refuse_newer_layout(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == 0 || ec) return;
  SQLite::Database existing(path.string(), SQLite::OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  const int version = existing.execAndGet("PRAGMA user_version").getInt();
  if (version > kSchemaVersion) {
    throw std::runtime_error(path.string() + " holds schema version " + std::to_string(version) +
                             ", newer than this build knows (" + std::to_string(kSchemaVersion) +
                             "); run the server version that wrote it");
  }
}

}  // namespace

std::unique_ptr<Db> open(const std::filesystem::path& path) {
  configure_library();
  refuse_newer_layout(path);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // Every message lives in this file. SQLite would create it 0644 less the umask, and gives the
  // -wal and -shm files the mode of the database, so creating it private keeps all three so.
  if (const int error = create_private_file(path)) {
    throw std::system_error(error, std::system_category(), "creating " + path.string());
  }
  auto database = std::make_unique<SQLite::Database>(
      path.string(),
      SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLITE_OPEN_NOMUTEX);
  database->setBusyTimeout(static_cast<int>(kBusyTimeout.count()));
  database->exec(kSettings);
  {
    // One commit, one disk flush, for the whole layout; a step that fails leaves the file as
    // it was.
    SQLite::Transaction transaction(*database, SQLite::TransactionBehavior::IMMEDIATE);
    create_and_upgrade(*database);
    transaction.commit();
  }
  backfill_search_index(*database);
  add_search_rank(database->getHandle());
  return std::make_unique<Db>(std::move(database), path);
}

std::unique_ptr<Conn> open_reader(const std::filesystem::path& path) {
  auto database = std::make_unique<SQLite::Database>(
      path.string(), SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLITE_OPEN_NOMUTEX);
  database->setBusyTimeout(static_cast<int>(kBusyTimeout.count()));
  database->exec(kReaderSettings);
  add_search_rank(database->getHandle());
  return std::make_unique<Conn>(std::move(database));
}

}  // namespace orvo::db
