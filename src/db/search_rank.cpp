/*
 * Registers an FTS5 auxiliary function that scores a row by how often the first phrase occurs in
 * its content, weighed against the content's length. Registration gets the FTS5 API from the
 * connection, and FTS5 then calls the scorer for rows of a query. The scorer keeps no state
 * between calls.
 */
#include "db/search_rank.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace orvo::db {

namespace {

// bm25's constants, as FTS5 sets them.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr int kContentColumn = 0;
constexpr int kContentPhrase = 0;

// FTS5 writes its API pointer through the bound address, which it accepts only under this exact
// pointer type name. Without FTS5 the prepare fails and the result stays null.
fts5_api* fts5_of(sqlite3* connection) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
  }
  sqlite3_finalize(statement);
  return api;
}

void search_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int,
                 sqlite3_value**) {
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int size = 0;
  Fts5PhraseIter iter;
  int column = 0;
  int offset = 0;
  if (api->xRowCount(fts, &rows) != SQLITE_OK ||
      api->xColumnTotalSize(fts, kContentColumn, &tokens) != SQLITE_OK ||
      api->xColumnSize(fts, kContentColumn, &size) != SQLITE_OK ||
      api->xPhraseFirst(fts, kContentPhrase, &iter, &column, &offset) != SQLITE_OK) {
    sqlite3_result_error(result, "search_rank: cannot read the match", -1);
    return;
  }
  double frequency = 0;
  // The column turns negative once the hits run out; hits in the channel column are passed over.
  for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
    if (column == kContentColumn) frequency += 1;
  }
  // bm25 computes the average from the same two totals, so both divide alike.
  const double average = rows > 0 ? static_cast<double>(tokens) / static_cast<double>(rows) : 1;
  // At average length one hit gives 2.2 / 2.2 = 1, and two give 4.4 / 3.2 = 1.375.
  const double score = (frequency * (kK1 + 1.0)) /
                       (frequency + kK1 * (1 - kB + kB * static_cast<double>(size) / average));
  sqlite3_result_double(result, -1.0 * score);
}

}  // namespace

void add_search_rank(sqlite3* connection) {
  fts5_api* api = fts5_of(connection);
  if (api == nullptr ||
      api->xCreateFunction(api, "search_rank", nullptr, search_rank, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot add search_rank: SQLite lacks FTS5");
  }
}

}  // namespace orvo::db
