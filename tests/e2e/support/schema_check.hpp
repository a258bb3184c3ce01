#pragma once
// Checks JSON values against the JSON Schema subset the discovery document uses, so that tests
// can hold every answer they see to what the document promises.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo::test {

// The ways `value` breaks `schema`, each as "<JSON pointer>: <why>"; empty when it conforms.
// "$ref"s resolve inside `document`. A keyword outside the subset throws std::invalid_argument,
// so that a schema is never passed by a check that ignored part of it.
std::vector<std::string> schema_violations(const nlohmann::json& value,
                                           const nlohmann::json& schema,
                                           const nlohmann::json& document);

// The result schema of `method` in the discovery document; throws std::out_of_range when the
// document does not list it.
const nlohmann::json& result_schema(const nlohmann::json& document, std::string_view method);

// The discovery document embedded in the server, parsed once.
const nlohmann::json& discovery_document();

}  // namespace orvo::test
