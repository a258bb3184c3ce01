#!/usr/bin/env bash
# Holds SQL to the stores and the engine: statement text lives only in src/tables/ and src/db/,
# and only src/db/ includes SQLite's headers.
#   scripts/check-sql.sh [--root DIR]
# Reads the C++ sources (*.cpp, *.hpp, *.h, *.cc) under src/, tools/ and bench/ of DIR (default:
# the repository), outside src/tables/ and src/db/. A string literal, raw or not, whose text
# begins (after white space) with an SQL statement word is statement text; so is every include of
# <sqlite3.h> or <SQLiteCpp/...> outside src/db/. Files that still do either are named, one path
# a line, in scripts/sql_outside_stores.txt and scripts/sqlite_outside_db.txt (under DIR): a file
# that does it unlisted fails the check, and so does a listed file that no longer does it, so
# that the lists only shrink.
# Prints one line per offence and exits 1; exits 0 with a one-line summary when the tree is
# sound, 2 on a usage error.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $(basename "$0") [--root DIR]"
}
usage_error() {
  echo "$(basename "$0"): $1" >&2
  usage >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --root)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      root=$2
      shift 2
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *) usage_error "unknown option: $1" ;;
  esac
done
[ -d "$root" ] || usage_error "no such folder: $root"

exec python3 - "$root" <<'PY'
import os
import re
import sys

root = sys.argv[1]
TREES = ("src", "tools", "bench")
OWNERS = ("src/tables/", "src/db/")
SQL_LIST = "scripts/sql_outside_stores.txt"
ENGINE_LIST = "scripts/sqlite_outside_db.txt"
# A statement word and what its statement takes next, so that prose ("Create this many users",
# "Update failed", " with ") is not taken for SQL. "$" is the end of the literal: a statement
# that is complete there, or whose name the code appends.
_ANY = r"\s"
_IDENT = r"\s+[A-Za-z_]\w*"
_FOLLOWS = {
    "SELECT": _ANY,
    "EXPLAIN": _ANY,
    "INSERT": r"\s+(INTO|OR)\b",
    "REPLACE": r"\s+INTO\b",
    "UPDATE": r"\s+(OR\b|[A-Za-z_]\w*\s+SET\b)",
    "DELETE": r"\s+FROM\b",
    "CREATE": r"\s+(UNIQUE|TEMP|TEMPORARY|TABLE|INDEX|VIRTUAL|TRIGGER|VIEW)\b",
    "DROP": r"\s+(TABLE|INDEX|TRIGGER|VIEW)\b",
    "ALTER": r"\s+TABLE\b",
    "PRAGMA": _IDENT,
    "WITH": r"\s+(RECURSIVE\b|[A-Za-z_]\w*\s*(\(|AS\b))",
    "BEGIN": r"(\s*(;|$)|\s+(IMMEDIATE|DEFERRED|EXCLUSIVE|TRANSACTION)\b)",
    "COMMIT": r"(\s*(;|$)|\s+TRANSACTION\b)",
    "ROLLBACK": r"(\s*(;|$)|\s+(TRANSACTION|TO)\b)",
    "SAVEPOINT": r"(\s*$|" + _IDENT + ")",
    "RELEASE": r"(\s*$|\s+SAVEPOINT\b|" + _IDENT + r"\s*(;|$))",
}
SQL_START = re.compile(r"\s*(?:" + "|".join(f"{word}(?:{follows})" for word, follows in
                                            _FOLLOWS.items()) + ")", re.IGNORECASE)
ENGINE_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](sqlite3\.h|SQLiteCpp/[^>"]*)[>"]')
# A literal's prefix (u8, u, U, L) and the R of a raw literal; the quote itself is matched apart.
RAW_OPEN = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(')


def usage_error(message):
    print(f"check-sql.sh: {message}", file=sys.stderr)
    sys.exit(2)


def read_list(relative):
    path = os.path.join(root, relative)
    if not os.path.isfile(path):
        usage_error(f"no such list: {relative}")
    entries = {}
    with open(path, encoding="utf-8") as lines:
        for number, text in enumerate(lines, 1):
            entry = text.split("#", 1)[0].strip()
            if not entry:
                continue
            if entry in entries:
                usage_error(f"{relative}:{number}: {entry} is listed twice")
            entries[entry] = number
    return entries


def literals(text):
    """(line, text) of each string literal, comments and character literals skipped. Literals
    with only white space between them are one, as the compiler joins them."""
    found = []
    last_end = -1

    def add(line, start, body, end):
        nonlocal last_end
        if found and text[last_end:start].isspace():
            found[-1] = (found[-1][0], found[-1][1] + body)
        else:
            found.append((line, body))
        last_end = end

    i, line, size = 0, 1, len(text)
    while i < size:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            end = text.find("\n", i)
            i = size if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = size if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif raw := RAW_OPEN.match(text, i):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, raw.end())
            end = size if end < 0 else end
            add(line, i, text[raw.end():end], end + len(close))
            line += text.count("\n", i, end)
            i = end + len(close)
        elif c in "\"'":
            j = i + 1
            while j < size and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            if c == '"':
                add(line, i, text[i + 1:j], j + 1)
            i = j + 1 if j < size and text[j] == c else j  # an unclosed one ends at its line
        elif c.isalnum() or c == "_":
            # A whole word or number, so that neither a name ending in R nor a digit separator
            # (1'000) starts a literal.
            inner = "_'" if c.isdigit() else "_"
            j = i + 1
            while j < size and (text[j].isalnum() or text[j] in inner):
                j += 1
            i = j
        else:
            i += 1
    return found


sql_files, engine_files = {}, {}
for tree in TREES:
    for directory, subdirs, files in os.walk(os.path.join(root, tree)):
        subdirs.sort()
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                continue
            path = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
                text = source.read()
            if not path.startswith("src/db/"):
                for number, line in enumerate(text.splitlines(), 1):
                    if match := ENGINE_INCLUDE.match(line):
                        engine_files.setdefault(path, (number, match.group(1)))
            if not path.startswith(OWNERS):
                for number, literal in literals(text):
                    if SQL_START.match(literal):
                        sql_files.setdefault(path, (number, literal))
                        break


def shorten(text):
    text = " ".join(text.split())
    return text if len(text) <= 60 else text[:57] + "..."


offences = []
for found, relative, what in ((sql_files, SQL_LIST, "SQL"), (engine_files, ENGINE_LIST, "include")):
    listed = read_list(relative)
    for path, (number, sample) in sorted(found.items()):
        if path not in listed:
            shown = f'"{shorten(sample)}"' if what == "SQL" else f"<{sample}>"
            offences.append(f"{path}:{number}: {what} {shown} outside its owners, and the file is "
                            f"not in {relative}")
    for path, number in sorted(listed.items()):
        if path not in found:
            offences.append(f"{relative}:{number}: {path} holds no {what} any more: "
                            f"take it off the list")

if offences:
    print("\n".join(offences))
    sys.exit(1)
print(f"sql: {len(sql_files)} files with SQL and {len(engine_files)} with SQLite includes, "
      f"all listed")
PY
