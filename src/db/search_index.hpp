#pragma once
// The full-text index of message contents, `messages_fts`: each live message's content, and its
// channel id as a second column, so that a search can be narrowed to channels inside the index.

namespace SQLite {
class Database;
}

namespace orvo::db {

inline constexpr const char* kSearchIndexTable =
    "CREATE VIRTUAL TABLE messages_fts USING fts5(content, channel);";

// Creates the index, or rebuilds one written before the channel column from the live messages,
// as opening fills a missing index; logs its progress on big files.
void create_search_index(SQLite::Database& database);

}  // namespace orvo::db
