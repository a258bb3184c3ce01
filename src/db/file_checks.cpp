/*
 * Reads a database file through a `Conn` and returns what it finds as plain values, leaving the
 * verdict to the caller. A caller opens the file once with `open_read_only` and passes that
 * connection to the other functions, in whatever order it likes. Those that issue several queries
 * hold a `ReadTransaction` for their whole length, while the single-statement ones do without.
 * `named_blobs` gives a list whose entries can go stale on a live file, and `still_names` asks
 * again about one of them later.
 */
#include "db/file_checks.hpp"

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/transaction.hpp"

namespace orvo::db {

namespace {

// A message is live while its record parses and has no deletion time.
constexpr const char* kLive =
    "(json_valid(m.data) AND json_extract(m.data, '$.deleted_at') IS NULL)";

// The kinds of row that name blobs, each the singular of its table's name.
constexpr std::array<const char*, 2> kBlobOwners{"attachment", "document"};

// Collects column 0 of each row in the query's own order; `sql` must need no bound values.
std::vector<std::int64_t> ids(Conn& conn, std::string_view sql) {
  std::vector<std::int64_t> found;
  Stmt query = conn.prepare(sql);
  while (query.step()) found.push_back(query.int64(0));
  return found;
}

// The name comes from the file's own schema; quoting keeps any name a name.
std::string quoted_name(std::string_view name) {
  // Doubling each inner quote keeps it from ending the identifier: a"b becomes "a""b".
  std::string quoted = "\"";
  for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

std::unique_ptr<Conn> open_read_only(const std::filesystem::path& path) {
  auto database = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READONLY);
  database->setBusyTimeout(static_cast<int>(kBusyTimeout.count()));
  return std::make_unique<Conn>(std::move(database));
}

int user_version(Conn& conn) {
  return static_cast<int>(conn.query_int64("PRAGMA user_version").value());
}

std::map<std::string, std::int64_t> table_row_counts(Conn& conn) {
  const ReadTransaction snapshot(conn);
  std::vector<std::string> names;
  {
    // An unescaped underscore in LIKE matches any one character, so a table called sqlite3x would
    // be left out too. The search index's inner tables have type 'shadow' and so match neither
    // type.
    Stmt tables = conn.prepare(
        "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', "
        "'virtual') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
    while (tables.step()) names.push_back(tables.text(0));
  }
  std::map<std::string, std::int64_t> counts;
  for (const auto& name : names) {
    counts[name] = conn.query_int64("SELECT count(*) FROM " + quoted_name(name)).value();
  }
  return counts;
}

std::vector<NamedBlob> named_blobs(Conn& conn) {
  const ReadTransaction snapshot(conn);
  std::vector<NamedBlob> blobs;
  for (const char* owner : kBlobOwners) {
    // The owner "attachment" reads from `attachments`. Requiring a JSON text value means column 1
    // is never NULL below.
    Stmt query = conn.prepare(
        fmt::format("SELECT id, json_extract(data, '$.storage_path') FROM {}s "
                    "WHERE json_valid(data) AND json_type(data, '$.storage_path') = 'text' "
                    "ORDER BY id",
                    owner));
    while (query.step()) blobs.push_back({owner, query.int64(0), query.text(1)});
  }
  return blobs;
}

bool still_names(Conn& conn, const NamedBlob& blob) {
  // The owner becomes part of the SQL text, where it cannot be bound, so only the listed kinds may
  // pass.
  if (std::find(kBlobOwners.begin(), kBlobOwners.end(), blob.owner) == kBlobOwners.end()) {
    throw std::invalid_argument("no blobs are named by a " + blob.owner);
  }
  // A deleted row, another path or no path at all each give no row, hence false.
  Stmt query =
      conn.prepare(fmt::format("SELECT 1 FROM {}s WHERE id = ?1 AND json_valid(data) "
                               "AND json_extract(data, '$.storage_path') = ?2",
                               blob.owner));
  query.bind(1, blob.id).bind(2, std::string_view(blob.path));
  return query.step();
}

std::vector<std::string> integrity_findings(Conn& conn) {
  std::vector<std::string> findings;
  Stmt check = conn.prepare("PRAGMA integrity_check");
  while (check.step()) {
    std::string line = check.text(0);
    // A sound file yields the single row "ok", which is dropped here.
    if (line != "ok") findings.push_back(std::move(line));
  }
  return findings;
}

SearchIndexFindings search_index_findings(Conn& conn) {
  const ReadTransaction snapshot(conn);
  SearchIndexFindings findings;
  // `kLive` refers to the alias `m`, so each query that uses it must give `messages` that name.
  findings.unindexed =
      ids(conn, fmt::format("SELECT m.id FROM messages m WHERE {} AND NOT EXISTS "
                            "(SELECT 1 FROM messages_fts f WHERE f.rowid = m.id) ORDER BY m.id",
                            kLive));
  // The live test sits inside the subquery, so an entry left behind for a deleted message counts
  // as orphaned, as does one whose message row is gone.
  findings.orphaned = ids(conn, fmt::format("SELECT f.rowid FROM messages_fts f WHERE NOT EXISTS "
                                            "(SELECT 1 FROM messages m WHERE m.id = f.rowid AND "
                                            "{}) ORDER BY f.rowid",
                                            kLive));
  // IS NOT compares NULL as a value: two NULLs agree, and NULL against text is a finding, which !=
  // would miss.
  findings.other_text =
      ids(conn, fmt::format("SELECT m.id FROM messages m JOIN messages_fts f ON f.rowid = m.id "
                            "WHERE {} AND f.content IS NOT json_extract(m.data, '$.content') "
                            "ORDER BY m.id",
                            kLive));
  findings.other_channel =
      ids(conn, fmt::format("SELECT m.id FROM messages m JOIN messages_fts f ON f.rowid = m.id "
                            "WHERE {} AND f.channel IS NOT m.channel_id ORDER BY m.id",
                            kLive));
  return findings;
}

}  // namespace orvo::db
