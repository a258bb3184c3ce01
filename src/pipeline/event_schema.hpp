#pragma once
// The JSON Schema of the envelopes on events.sock, one definition per event type under
// "$defs", embedded in the binary at build time.

#include <nlohmann/json.hpp>

namespace orvo {

// The schema, with every record of the discovery document's components copied into "$defs"
// (references rewritten to match), so that an event's Message or Channel is the very record the
// methods answer.
nlohmann::json events_schema_document();

}  // namespace orvo
