#!/usr/bin/env bash
# scripts/check-layers.sh against small source trees, one per row of the table below.
#   tests/layers/check_layers_test.sh [path/to/check-layers.sh]
# Row fields, split on "|":
#   name | extra options | exit status | lines printed | one line that must be among them |
#   order file (";" ends a line) | source files (path=include,include ...; <x> is an angle include)
# Each include goes on its own line, so an include's line number is its place in the list.
set -euo pipefail

checker=$(realpath "${1:-$(dirname "$0")/../../scripts/check-layers.sh}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

trim() {
  local text=$1
  text=${text#"${text%%[![:space:]]*}"}
  printf '%s' "${text%"${text##*[![:space:]]}"}"
}

# Writes the tree of `files` under $1/src and the order file $1/layers.txt.
build_tree() {
  local dir=$1 order=$2 files=$3 entry path includes include
  mkdir -p "$dir/src"
  tr ';' '\n' <<<"$order" >"$dir/layers.txt"
  for entry in $files; do
    path=${entry%%=*}
    includes=${entry#*=}
    mkdir -p "$(dirname "$dir/src/$path")"
    : >"$dir/src/$path"
    for include in ${includes//,/ }; do
      case $include in
        \<*) echo "#include $include" ;;
        *) echo "#include \"$include\"" ;;
      esac >>"$dir/src/$path"
    done
  done
}

failures=0
row=0
while IFS='|' read -r name options status count expected order files; do
  name=$(trim "$name")
  [ -z "$name" ] && continue
  row=$((row + 1))
  dir=$work/$row
  build_tree "$dir" "$(trim "$order")" "$(trim "$files")"
  read -ra extra <<<"$options"
  actual_status=0
  output=$(cd "$dir" && "$checker" --root src --order layers.txt "${extra[@]}" 2>&1) ||
    actual_status=$?
  problems=()
  [ "$actual_status" = "$(trim "$status")" ] || problems+=("exit status $actual_status")
  [ "$(grep -c '' <<<"$output")" = "$(trim "$count")" ] || problems+=("line count")
  grep -Fxq -- "$(trim "$expected")" <<<"$output" || problems+=("missing: $(trim "$expected")")
  if [ ${#problems[@]} -gt 0 ]; then
    failures=$((failures + 1))
    printf 'FAIL %s: %s\n--- output:\n%s\n' "$name" "$(
      IFS=';'
      echo "${problems[*]}"
    )" "$output"
  fi
done <<'CASES'
sound tree | | 0 | 1 | layers: 4 folders, 6 includes, no upward include | util log;db;(root) | util/a.hpp=<vector> log/log.hpp= db/db.hpp=util/a.hpp,log/log.hpp db/db.cpp=db/db.hpp,../util/a.hpp db/sqlite/stmt.hpp=db/db.hpp main.cpp=db/db.hpp,from_a_library/lib.hpp
upward include | | 1 | 1 | util/a.hpp:2: upward include "db/db.hpp" (db is above util) | util;db | util/a.hpp=<string>,db/db.hpp db/db.hpp=
upward through a relative path | | 1 | 1 | util/deep/a.hpp:1: upward include "../../db/db.hpp" (db is above util) | util;db | util/deep/a.hpp=../../db/db.hpp db/db.hpp=
top-level file included from below | | 1 | 1 | util/a.hpp:1: upward include "app_state.hpp" ((root) is above util) | util;(root) | util/a.hpp=app_state.hpp app_state.hpp= main.cpp=app_state.hpp
peer include | | 1 | 1 | util/a.hpp:1: peer include "db/db.hpp" (db and util share a line) | util db | util/a.hpp=db/db.hpp db/db.hpp=
cycle between ordered folders | | 1 | 2 | cycle: a -> b -> a (a/x.hpp:1, b/y.hpp:1) | a;b | a/x.hpp=b/y.hpp b/y.hpp=a/x.hpp
cycle between unnamed folders | | 1 | 4 | cycle: p -> q -> r -> p (p/x.hpp:2, q/y.hpp:1, r/z.hpp:1) | util | util/u.hpp= p/x.hpp=util/u.hpp,q/y.hpp q/y.hpp=r/z.hpp r/z.hpp=p/x.hpp
unnamed folder | | 1 | 1 | extra: not named in layers.txt | util | util/a.hpp= extra/b.hpp=util/a.hpp
unnamed top-level files | | 1 | 1 | (root): not named in layers.txt | util | util/a.hpp= main.cpp=util/a.hpp
unknown option | --bogus | 2 | 2 | check-layers.sh: unknown option: --bogus | util | util/a.hpp=
option without its value | --root | 2 | 2 | check-layers.sh: --root needs a value | util | util/a.hpp=
missing order file | --order absent.txt | 2 | 2 | check-layers.sh: no such order file: absent.txt | util | util/a.hpp=
folder named twice | | 2 | 1 | check-layers.sh: layers.txt:2: util is named twice | util;db util | util/a.hpp=
CASES

[ "$row" -gt 0 ] || {
  echo "no cases ran"
  exit 1
}
if [ "$failures" -gt 0 ]; then
  echo "$failures of $row cases failed"
  exit 1
fi
echo "all $row cases passed"
