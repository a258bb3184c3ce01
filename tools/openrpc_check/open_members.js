// Fails when a type of the generated typings holds `any` and is not listed below, or is listed
// and holds none: every other parameter and result type is closed, so that a misspelt member or
// a wrong type is a compile error.
//
//   node open_members.js generated/index.ts
"use strict";

const fs = require("fs");

const open = {
  // Any JSON by design.
  RpcDiscoverResult: "the discovery document itself",
  // The stock transpiler types every map as `[k: string]: any`.
  ReadUnreadCountsResult: "unread counts keyed by channel id",
  // A local entry is the user's stored record as it is, with a few members added.
  CollabUsersAvailableResultUsersItemOption1: "collab.users.available, a local user",
  // Shown open by its sibling: the two are told apart by `local` alone.
  CollabUsersAvailableResultUsersItemOption2: "collab.users.available, a directory user",
};

const text = fs.readFileSync(process.argv[2], "utf8");
const offenders = new Set();
const seen = new Set();
let current = null;
for (const line of text.split("\n")) {
  const declared = /^export (?:interface|type) (\w+)/.exec(line);
  if (declared) current = declared[1];
  if (/^\s*\/?\*/.test(line)) continue;  // documentation comments
  if (!/\bany\b/.test(line)) continue;
  if (current in open) seen.add(current);
  else offenders.add(current);
}
const stale = Object.keys(open).filter((name) => !seen.has(name));
if (offenders.size > 0 || stale.length > 0) {
  if (offenders.size > 0) console.error(`any in types not listed as open: ${[...offenders].join(", ")}`);
  // A member closed since leaves the list, so that it cannot open again unnoticed.
  if (stale.length > 0) console.error(`listed as open but closed: ${stale.join(", ")}`);
  process.exit(1);
}
console.log("typings: no any beyond the listed open members");
