#!/bin/sh
# Fetches the discovery document from a running server, generates its TypeScript typings with
# the stock open-rpc-typings, compiles them and the typed calls of typed_calls.ts with tsc, and
# refuses any `any` in a method's types beyond the members that are open by design.
#
#   typescript_check.sh SERVER_BINARY DIR   (DIR holds the installed packages and these files)
set -eu
server=$1
cd "$2"
root=$(mktemp -d /tmp/or-ts-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
HOME=$root ORVO_SOCKET_DIR=$root "$server" --auth-mode dev >"$root/server.log" 2>&1 &
pid=$!
socket=$root/orvo_roduzoriri/rpc.sock
tries=0
until curl -sf --unix-socket "$socket" -o openrpc.json http://localhost/openrpc.json; do
  tries=$((tries + 1))
  if [ "$tries" -ge 600 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "the server did not answer /openrpc.json" >&2
    cat "$root/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
rm -rf generated
node_modules/.bin/open-rpc-typings -d openrpc.json --output-ts generated >/dev/null
node_modules/.bin/tsc -p tsconfig.json
node open_members.js generated/index.ts
