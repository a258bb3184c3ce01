// Fails when a type of the generated typings holds `any` and is not listed below: every other
// parameter and result type is closed, so a misspelt member or a wrong type is a compile error.
//
//   node open_members.js generated/index.ts
"use strict";

const fs = require("fs");

const open = {
  // Any JSON by design.
  RpcDiscoverResult: "the discovery document itself",
  // The stock transpiler types every map as `[k: string]: any`.
  ReadUnreadCountsResult: "unread counts keyed by channel id",
  // Records whose answers no in-process handler test holds to the document yet; closing one
  // needs such a test first (tests/unit/handler_fixture.hpp checks every answer it sees).
  User: "a user record",
  CollabUsersAvailableResult: "collab.users.available",
  CollabUsersAvailableResultUsersItemOption1: "collab.users.available, a local user",
  CollabUsersAvailableResultUsersItemOption2: "collab.users.available, a directory user",
  CollabUsersClaimFederatedResult: "collab.users.claim_federated",
  AuthConsumeMagicLinkResult: "auth.consume_magic_link",
  AuthRequestMagicLinkResult: "auth.request_magic_link",
  AuthWhoamiResult: "auth.whoami",
  CommentUnpinResult: "comment.unpin",
  RpcHealthResult: "rpc.health",
  SystemMetricsResult: "system.metrics",
  SystemPingResult: "system.ping",
  TicketDeleteResult: "ticket.delete",
  TicketMemberRemoveResult: "ticket.member.remove",
};

const text = fs.readFileSync(process.argv[2], "utf8");
const offenders = new Set();
let current = null;
for (const line of text.split("\n")) {
  const declared = /^export (?:interface|type) (\w+)/.exec(line);
  if (declared) current = declared[1];
  if (/^\s*\/?\*/.test(line)) continue;  // documentation comments
  if (/\bany\b/.test(line) && !(current in open)) offenders.add(current);
}
if (offenders.size > 0) {
  console.error(`any in types not listed as open: ${[...offenders].join(", ")}`);
  process.exit(1);
}
console.log("typings: no any beyond the listed open members");
