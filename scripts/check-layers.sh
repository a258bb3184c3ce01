#!/usr/bin/env bash
# Holds the folders of the server's sources to the order in scripts/layers.txt: a folder includes
# its own files and folders on lower lines, never a peer on its own line or a folder above.
#   scripts/check-layers.sh [--root DIR] [--order FILE]
# Reads every quoted #include of the *.cpp, *.hpp and *.h files under DIR (default src/); an
# include names the folder of the file it resolves to, looked up beside the including file first
# and then under DIR, as the compiler does. Includes that resolve to nothing under DIR come from
# other include directories and are not judged; neither are <...> includes.
# Prints one line per offence (an upward or peer include with its file and line, a folder the
# order does not name, a cycle between folders) and exits 1; exits 0 with a one-line summary when
# the tree is sound, 2 on a usage error.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
root=$repo/src
order=$repo/scripts/layers.txt

usage() {
  echo "usage: $(basename "$0") [--root DIR] [--order FILE]"
}
usage_error() {
  echo "$(basename "$0"): $1" >&2
  usage >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --root | --order)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      if [ "$1" = --root ]; then root=$2; else order=$2; fi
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
[ -f "$order" ] || usage_error "no such order file: $order"

exec python3 - "$root" "$order" <<'PY'
import collections
import os
import re
import sys

root, order_path = sys.argv[1], sys.argv[2]
TOP = "(root)"  # the files directly under the root
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def usage_error(message):
    print(f"check-layers.sh: {message}", file=sys.stderr)
    sys.exit(2)


# Line index of each named folder, bottom first; comments and blank lines do not count.
layer = {}
with open(order_path, encoding="utf-8") as lines:
    index = 0
    for number, text in enumerate(lines, 1):
        names = text.split("#", 1)[0].split()
        for name in names:
            if name in layer:
                usage_error(f"{order_path}:{number}: {name} is named twice")
            layer[name] = index
        index += bool(names)


def folder_of(path):
    head, sep, _ = path.partition("/")
    return head if sep else TOP


def resolve(including_dir, included):
    for base in (including_dir, ""):
        candidate = os.path.normpath(os.path.join(base, included))
        if os.path.isabs(candidate) or candidate.split(os.sep)[0] == "..":
            continue
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate.replace(os.sep, "/")
    return None


sources = []
for directory, subdirs, files in os.walk(root):
    subdirs.sort()
    for name in sorted(files):
        if name.endswith((".cpp", ".hpp", ".h")):
            sources.append(os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/"))

folders = {folder_of(path) for path in sources}  # folders without sources have no layer to keep
include_count = 0
offences = []
edges = {}  # (from folder, to folder) -> (file, line) of the first include between them
for path in sources:
    source_folder = folder_of(path)
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            target = match and resolve(os.path.dirname(path), match.group(1))
            if not target:
                continue
            include_count += 1
            target_folder = folder_of(target)
            if target_folder == source_folder:
                continue
            edges.setdefault((source_folder, target_folder), (path, number))
            if source_folder not in layer or target_folder not in layer:
                continue  # reported once, as an unnamed folder
            if layer[target_folder] > layer[source_folder]:
                offences.append(f'{path}:{number}: upward include "{match.group(1)}"'
                                f" ({target_folder} is above {source_folder})")
            elif layer[target_folder] == layer[source_folder]:
                offences.append(f'{path}:{number}: peer include "{match.group(1)}"'
                                f" ({target_folder} and {source_folder} share a line)")

unnamed = [f"{folder}: not named in {order_path}" for folder in sorted(folders - layer.keys())]

successors = collections.defaultdict(list)
for source_folder, target_folder in sorted(edges):
    successors[source_folder].append(target_folder)


def shortest_path(start, goal):
    previous = {start: None}
    queue = collections.deque([start])
    while queue:
        node = queue.popleft()
        if node == goal:
            path = []
            while node is not None:
                path.append(node)
                node = previous[node]
            return path[::-1]
        for child in successors[node]:
            if child not in previous:
                previous[child] = node
                queue.append(child)
    return None


def against_order(edge):
    source_folder, target_folder = edge
    if source_folder not in layer or target_folder not in layer:
        return True
    return layer[target_folder] >= layer[source_folder]


# A cycle needs at least one include against the order, or one with a folder the order does not
# name. Each such include is shown in the shortest cycle it closes, unless a cycle already shown
# for another one takes it in too: listing every cycle could run to thousands of lines.
candidates = set()
for edge in edges:
    if against_order(edge):
        back = shortest_path(edge[1], edge[0])
        if back:
            ring = [edge[0]] + back[:-1]
            first = ring.index(min(ring))
            candidates.add(tuple(ring[first:] + ring[:first]))
cycles, covered = [], set()
for ring in sorted(candidates, key=lambda ring: (len(ring), ring)):
    suspects = {hop for hop in zip(ring, ring[1:] + ring[:1]) if against_order(hop)}
    if not suspects <= covered:
        cycles.append(ring)
        covered |= suspects
cycle_lines = []
for ring in cycles:
    hops = list(zip(ring, ring[1:] + ring[:1]))
    where = ", ".join("{}:{}".format(*edges[hop]) for hop in hops)
    cycle_lines.append(f"cycle: {' -> '.join(ring + ring[:1])} ({where})")

report = unnamed + offences + cycle_lines
if report:
    print("\n".join(report))
    sys.exit(1)
print(f"layers: {len(folders)} folders, {include_count} includes, no upward include")
PY
