#!/usr/bin/env bash
# Formats every C++ file in the tree with clang-format 14, the version scripts/setup.sh installs
# (other versions lay out some constructs differently).
#   scripts/format.sh           rewrites the files that differ
#   scripts/format.sh --check   changes nothing, lists the files that differ and exits 1 if any do
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format-14 >/dev/null || scripts/setup.sh

mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
case "${1:-}" in
  "") clang-format-14 -i "${files[@]}" ;;
  --check)
    report=$(clang-format-14 --dry-run "${files[@]}" 2>&1) || { echo "$report" >&2; exit 2; }
    mapfile -t differ < <(sed -n \
      's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
    [ ${#differ[@]} -eq 0 ] && exit 0
    printf '%s\n' "${differ[@]}"
    echo "Formatting differs in the files above: run scripts/format.sh" >&2
    exit 1
    ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
