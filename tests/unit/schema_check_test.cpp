/*
 * Runs schema_violations on small values and compares the whole list of messages, so an extra
 * message fails a case just as an absent one does. A message opens with the path of the value at
 * fault, "/" being the root. References resolve against kDocument, while the last test looks
 * methods up in the discovery document.
 */
#include "e2e/support/schema_check.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvo::test {
namespace {

using nlohmann::json;

const json kDocument = json::parse(R"({"components": {"schemas": {"Item": {
  "type": "object", "required": ["id"], "additionalProperties": false,
  "properties": {"id": {"type": "integer", "minimum": 0},
                 "name": {"type": "string", "minLength": 1, "maxLength": 2},
                 "at": {"type": ["string", "null"]},
                 "kind": {"enum": ["a", "b"]},
                 "tags": {"type": "array", "items": {"const": "t"}}}}}}})");

TEST(SchemaCheck, HoldsValuesToTheSubsetTheDocumentUses) {
  // Going through a reference makes the Item cases also exercise the lookup in kDocument.
  const json item = {{"$ref", "#/components/schemas/Item"}};
  // The options overlap on purpose: 1.5 is a number and no integer, so one option matches, while 1
  // is both and breaks oneOf with 2 matches.
  const json either = {{"oneOf", {{{"type", "integer"}}, {{"type", "number"}}}}};
  const json counts = {{"type", "object"}, {"additionalProperties", {{"type", "integer"}}}};
  struct Case {
    json value;
    json schema;
    std::vector<std::string> violations;
  };
  const std::vector<Case> cases{
      {{{"id", 1}, {"name", "é"}, {"at", nullptr}, {"kind", "a"}, {"tags", {"t"}}}, item, {}},
      {{{"name", "x"}}, item, {"/: misses \"id\""}},
      {{{"id", 1}, {"extra", 1}}, item, {"/extra: no value is allowed here"}},
      {{{"id", -1}}, item, {"/id: below minimum"}},
      {{{"id", 1.5}}, item, {"/id: is not \"integer\""}},
      {{{"id", 1}, {"name", ""}}, item, {"/name: minLength broken"}},
      {{{"id", 1}, {"name", "abc"}}, item, {"/name: maxLength broken"}},
      {{{"id", 1}, {"at", 3}}, item, {"/at: is none of [\"string\",\"null\"]"}},
      {{{"id", 1}, {"kind", "c"}}, item, {"/kind: not in the enum"}},
      {{{"id", 1}, {"tags", {"t", "u"}}}, item, {"/tags/1: not \"t\""}},
      {1.5, either, {}},
      {1, either, {"/: matches 2 of the 2 options of oneOf"}},
      {{{"7", 2}, {"8", "x"}}, counts, {"/8: is not \"integer\""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schema_violations(c.value, c.schema, kDocument), c.violations) << c.value.dump();
  }
}

TEST(SchemaCheck, RefusesKeywordsItDoesNotCheck) {
  // An unsupported keyword throws instead of being skipped; otherwise a schema relying on it would
  // seem to hold for values nobody had checked.
  EXPECT_THROW(schema_violations(1, {{"multipleOf", 2}}, kDocument), std::invalid_argument);
  EXPECT_THROW(schema_violations(1, {{"$ref", "other.json#/x"}}, kDocument), std::invalid_argument);
}

TEST(SchemaCheck, FindsEveryMethodsResultSchema) {
  EXPECT_EQ(result_schema(discovery_document(), "system.ping")["title"], "SystemPingResult");
  EXPECT_THROW(result_schema(discovery_document(), "no.such"), std::out_of_range);
}

}  // namespace
}  // namespace orvo::test
