#pragma once
// `search_rank(messages_fts)`: how well the current row of a message search matches, lower is
// better. It orders rows as FTS5's bm25 does for the content column's phrase, the first phrase
// of the match, but leaves out the phrase's inverse document frequency: that factor is the same
// for every row of one query, so the order is the same, and computing it reads every match in
// the file.

struct sqlite3;

namespace orvo::db {

// Makes `search_rank` known to the connection; throws when FTS5 is missing.
void add_search_rank(sqlite3* connection);

}  // namespace orvo::db
