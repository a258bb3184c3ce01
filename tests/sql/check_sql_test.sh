#!/usr/bin/env bash
# scripts/check-sql.sh against small trees, one per case below, and against the repository.
#   tests/sql/check_sql_test.sh [path/to/check-sql.sh]
# Each case writes its tree with `put`, then `expect` runs the check on it and compares the exit
# status and one line that must be among those printed.
set -euo pipefail

checker=$(realpath "${1:-$(dirname "$0")/../../scripts/check-sql.sh}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
cases=0
tree=

# Starts a tree with both lists; "sql:" and "db:" arguments name their listed files.
new_tree() {
  cases=$((cases + 1))
  tree=$work/$cases
  mkdir -p "$tree/scripts"
  echo "# only shrinks" >"$tree/scripts/sql_outside_stores.txt"
  echo "# only shrinks" >"$tree/scripts/sqlite_outside_db.txt"
  local entry
  for entry in "$@"; do
    case $entry in
      sql:*) echo "${entry#sql:}" >>"$tree/scripts/sql_outside_stores.txt" ;;
      db:*) echo "${entry#db:}" >>"$tree/scripts/sqlite_outside_db.txt" ;;
    esac
  done
}

# Writes standard input to the tree's file $1.
put() {
  mkdir -p "$(dirname "$tree/$1")"
  cat >"$tree/$1"
}

# expect NAME STATUS LINE [OPTION...]
expect() {
  local name=$1 status=$2 line=$3 output actual=0
  shift 3
  output=$("$checker" --root "$tree" "$@" 2>&1) || actual=$?
  if [ "$actual" != "$status" ] || ! grep -Fxq -- "$line" <<<"$output"; then
    failures=$((failures + 1))
    printf 'FAIL %s: exit status %s, wanted %s and the line\n  %s\n--- output:\n%s\n' \
      "$name" "$actual" "$status" "$line" "$output"
  fi
}

new_tree sql:src/handlers/listed.cpp db:tools/admin/engine.cpp
put src/tables/users.cpp <<<'auto q = "SELECT data FROM users";'
put src/db/db.cpp <<<'#include <sqlite3.h>
auto q = "PRAGMA user_version";'
put src/handlers/listed.cpp <<<'auto q = "DELETE FROM users WHERE id = ?1";'
put tools/admin/engine.cpp <<<'#include <SQLiteCpp/Database.h>'
put tests/unit/any_test.cpp <<<'auto q = "INSERT INTO users (id) VALUES (1)";'
put src/handlers/words.cpp <<'CPP'
// "DELETE FROM users" in a comment is no statement; /* nor "SELECT 1" here */
/* "UPDATE users SET data = 1" */
const char* help = "Create this many users and exit";
const std::string joined = std::string(", expected ") + " with " + "Update failed";
const char* words[] = {"select", "Begin typing", "Commit failed: disk full", "drop it"};
auto method = "workspace.delete";
CPP
expect "sound tree" 0 "sql: 1 files with SQL and 1 with SQLite includes, all listed"

new_tree
put src/handlers/raw.cpp <<'CPP'
int n = 1'000;
auto quote = L'"';
auto escaped = "a \" b";
constexpr auto kSql = R"sql(
    with recent AS (SELECT 1) SELECT * FROM recent
)sql";
CPP
expect "lowercase statement in a raw literal, past char literals and digit separators" 1 \
  'src/handlers/raw.cpp:4: SQL "with recent AS (SELECT 1) SELECT * FROM recent" outside its owners, and the file is not in scripts/sql_outside_stores.txt'

new_tree
put bench/load.cpp <<'CPP'
auto q =
    "UPDATE users "
    "SET data = ?1";
CPP
expect "joined literals, in bench/" 1 \
  'bench/load.cpp:2: SQL "UPDATE users SET data = ?1" outside its owners, and the file is not in scripts/sql_outside_stores.txt'

new_tree
put tools/admin/tx.cpp <<<'void f(Db& db) { db.exec("BEGIN"); db.exec("commit;"); }'
expect "bare transaction words, in tools/" 1 \
  'tools/admin/tx.cpp:1: SQL "BEGIN" outside its owners, and the file is not in scripts/sql_outside_stores.txt'

new_tree sql:src/handlers/moved.cpp
put src/handlers/moved.cpp <<<'auto q = "workspace.get";'
expect "a listed file without SQL" 1 \
  "scripts/sql_outside_stores.txt:2: src/handlers/moved.cpp holds no SQL any more: take it off the list"

new_tree sql:src/handlers/gone.cpp
expect "a listed file that is gone" 1 \
  "scripts/sql_outside_stores.txt:2: src/handlers/gone.cpp holds no SQL any more: take it off the list"

new_tree
put src/tables/users.cpp <<<'#include "sqlite3.h"'
expect "an engine include in a store" 1 \
  'src/tables/users.cpp:1: include <sqlite3.h> outside its owners, and the file is not in scripts/sqlite_outside_db.txt'

new_tree db:bench/query.cpp
put bench/query.cpp <<<'#include <vector>'
expect "a listed file without an engine include" 1 \
  "scripts/sqlite_outside_db.txt:2: bench/query.cpp holds no include any more: take it off the list"

new_tree sql:src/a.cpp sql:src/a.cpp
expect "a file listed twice" 2 "check-sql.sh: scripts/sql_outside_stores.txt:3: src/a.cpp is listed twice"

new_tree
rm "$tree/scripts/sqlite_outside_db.txt"
expect "a missing list" 2 "check-sql.sh: no such list: scripts/sqlite_outside_db.txt"

expect "an unknown option" 2 "check-sql.sh: unknown option: --bogus" --bogus

# The repository itself: what CI holds the sources to.
"$checker" >/dev/null || {
  failures=$((failures + 1))
  echo "FAIL the repository:"
  "$checker" || true
}

if [ "$failures" -gt 0 ]; then
  echo "$failures of $((cases + 1)) checks failed"
  exit 1
fi
echo "all $((cases + 1)) checks passed"
