/*
 * Builds the event schema by merging the discovery document's component records into the embedded
 * schema text. Each record is copied, its references are redirected, and the copy replaces any
 * definition of the same name.
 */
#include "pipeline/event_schema.hpp"

#include <string>
#include <string_view>

#include "pipeline/discovery.hpp"

namespace orvo {

namespace embedded {
std::string_view events_schema_text();  // generated from src/events.schema.json
}

namespace {

using nlohmann::json;

constexpr std::string_view kComponentPrefix = "#/components/schemas/";

// Changes the schema in place, through nested objects and arrays: "#/components/schemas/Message"
// becomes "#/$defs/Message". References with another prefix stay as they are.
void point_refs_at_defs(json& schema) {
  if (schema.is_object()) {
    if (const auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
      const std::string& target = ref->get_ref<const std::string&>();
      if (target.starts_with(kComponentPrefix)) {
        *ref = "#/$defs/" + target.substr(kComponentPrefix.size());
      }
    }
  }
  if (schema.is_structured()) {
    for (auto& member : schema) point_refs_at_defs(member);
  }
}

}  // namespace

json events_schema_document() {
  // Malformed schema text throws here, whereas a malformed discovery document only leaves the
  // schema without the added records.
  json schema = json::parse(embedded::events_schema_text());
  const json discovery = parse_discovery_document(embedded_openrpc_text());
  const auto components = discovery.find("components");
  if (components == discovery.end() || !components->contains("schemas")) return schema;
  for (const auto& [name, record] : components->at("schemas").items()) {
    json copy = record;
    point_refs_at_defs(copy);
    schema["$defs"][name] = std::move(copy);
  }
  return schema;
}

}  // namespace orvo
