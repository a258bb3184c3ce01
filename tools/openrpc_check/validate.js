// Checks an OpenRPC document against the OpenRPC 1.3 meta-schema (which also checks every
// embedded JSON Schema against its own meta-schema). Prints the errors and exits 1 when the
// document does not conform.
//
//   node validate.js src/openrpc.json
"use strict";

const fs = require("fs");
const { validateOpenRPCDocument } = require("@open-rpc/schema-utils-js");

const file = process.argv[2];
if (!file) {
  console.error("usage: node validate.js OPENRPC_JSON");
  process.exit(2);
}

const document = JSON.parse(fs.readFileSync(file, "utf8"));
// The meta-schema shipped with this package accepts every 1.x up to 1.3; anything else would be
// judged by rules it was not written for.
if (!/^1\.3\.\d+$/.test(document.openrpc)) {
  console.error(`${file}: "openrpc" is ${JSON.stringify(document.openrpc)}, expected 1.3.x`);
  process.exit(1);
}

const result = validateOpenRPCDocument(document);
if (result !== true) {
  console.error(`${file}: ${result.message}`);
  process.exit(1);
}
console.log(`${file}: conforms to OpenRPC ${document.openrpc} (${document.methods.length} methods)`);
