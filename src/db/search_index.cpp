/*
 * Brings `messages_fts` to the two-column layout. A missing table is only created, and left empty
 * here; one that already has the channel column is left alone. An older one is dropped, created
 * again and filled from `messages` in batches, with progress logged along the way.
 */
#include "db/search_index.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "log/log.hpp"

namespace orvo::db {

namespace {

constexpr std::string_view kLogTarget = "orvo_roduzoriri_server::db";
// Messages read per statement, and how often a long copy says how far it got.
constexpr std::int64_t kBatchMessages = 250'000;
constexpr std::chrono::seconds kProgressEvery{5};

bool has_channel_column(SQLite::Database& database) {
  SQLite::Statement columns(database, "PRAGMA table_info(messages_fts)");
  while (columns.executeStep()) {
    if (columns.getColumn(1).getString() == "channel") return true;
  }
  return false;
}

std::int64_t single_value(SQLite::Database& database, const char* sql) {
  SQLite::Statement query(database, sql);
  return query.executeStep() ? query.getColumn(0).getInt64() : 0;
}

}  // namespace

void create_search_index(SQLite::Database& database) {
  if (!database.tableExists("messages_fts")) {
    database.exec(kSearchIndexTable);
    return;
  }
  if (has_channel_column(database)) return;
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // Taken before the drop and used only in the log, as a yardstick for the indexed count.
  const std::int64_t entries = single_value(database, "SELECT COUNT(*) FROM messages_fts");
  ORVO_LOG(log::Level::Info, kLogTarget, "Rebuilding the search index with channels",
           log::Field("entries", std::to_string(entries)));
  // Dropped first, so that the new index reuses the old one's pages and the file keeps its size.
  database.exec(std::string("DROP TABLE messages_fts;") + kSearchIndexTable);
  // In id order, from the first message not read yet; each batch one statement.
  SQLite::Statement fill(database,
                         "INSERT INTO messages_fts (rowid, content, channel) "
                         "SELECT id, json_extract(data, '$.content'), channel_id FROM messages "
                         "WHERE id > ?1 AND json_valid(data) AND "
                         "json_extract(data, '$.deleted_at') IS NULL AND id <= ?2");
  // Bounds a batch by messages rather than by id span, so gaps in the ids don't shrink it. With
  // ids 1 to 600000 the batches end at 250000, 500000 and 600000. MAX over no rows still yields
  // one row, holding NULL, which ends the loop.
  SQLite::Statement batch_end(database,
                              "SELECT MAX(id) FROM (SELECT id FROM messages WHERE id > ?1 "
                              "ORDER BY id LIMIT ?2)");
  auto reported = started;
  std::int64_t filled = 0;
  for (std::int64_t after = std::numeric_limits<std::int64_t>::min();;) {
    batch_end.bind(1, after);
    batch_end.bind(2, kBatchMessages);
    const bool more = batch_end.executeStep() && !batch_end.getColumn(0).isNull();
    const std::int64_t last = more ? batch_end.getColumn(0).getInt64() : after;
    // The reset discards the row, so `last` is read before it; SQLite also refuses new bindings on
    // a statement that is still stepping.
    batch_end.reset();
    if (!more) break;
    fill.bind(1, after);
    fill.bind(2, last);
    // Counts the rows inserted, so deleted messages and those with invalid JSON move `after` on
    // but don't add to `filled`.
    filled += fill.exec();
    fill.reset();
    after = last;
    if (Clock::now() - reported >= kProgressEvery) {
      reported = Clock::now();
      ORVO_LOG(log::Level::Info, kLogTarget, "Rebuilding the search index with channels",
               log::Field("indexed", std::to_string(filled)),
               log::Field("entries", std::to_string(entries)));
    }
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() /
      1000.0;
  ORVO_LOG(log::Level::Info, kLogTarget, "Rebuilt the search index with channels",
           log::Field("indexed", std::to_string(filled)),
           log::Field("seconds", std::to_string(seconds)));
}

}  // namespace orvo::db
