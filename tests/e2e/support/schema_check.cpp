/*
 * Walks a JSON value and a schema together and collects each mismatch as text instead of stopping
 * at the first. check goes through the keywords of one schema object and check_keyword judges one
 * of them, calling check again for members, elements and references with a longer path. Keywords
 * are judged independently, and most pass a value of a type they do not concern, so only "type"
 * insists on one. Errors in the schema itself throw, while errors in the value become violations.
 */
#include "schema_check.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "pipeline/discovery.hpp"
#include "util/unicode.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

// Keywords that constrain nothing: those that only describe, and "$defs", which only holds
// schemas for "$ref".
const std::set<std::string, std::less<>> kAnnotations = {
    "title", "description", "format", "default", "examples", "$schema", "$defs"};

// An integer must be stored as one: 3 is both "integer" and "number", but 3.0 is only "number". An
// unknown type name throws, so a misspelt schema cannot pass as a mismatch of the value.
bool has_type(const json& value, std::string_view type) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "string") return value.is_string();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  throw std::invalid_argument(fmt::format("unknown type \"{}\"", type));
}

// Holds a reference to the document, which must outlive the checker, and gathers violations until
// take moves them out.
class Checker {
 public:
  explicit Checker(const json& document) : document_(document) {}

  std::vector<std::string> take() { return std::move(violations_); }

  void check(const json& value, const json& schema, const std::string& at) {
    // A boolean schema accepts everything when true and nothing when false;
    // "additionalProperties": false relies on this.
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) fail(at, "no value is allowed here");
      return;
    }
    for (const auto& [keyword, rule] : schema.items()) {
      if (kAnnotations.contains(keyword)) continue;
      check_keyword(value, keyword, rule, schema, at);
    }
  }

 private:
  void check_keyword(const json& value, const std::string& keyword, const json& rule,
                     const json& schema, const std::string& at) {
    if (keyword == "$ref") {
      // The path stays the same because the reference describes the same value. Keywords beside
      // "$ref" are still checked by the loop in check.
      check(value, resolve(rule.get<std::string>()), at);
    } else if (keyword == "type") {
      check_type(value, rule, at);
    } else if (keyword == "enum") {
      if (std::find(rule.begin(), rule.end(), value) == rule.end()) fail(at, "not in the enum");
    } else if (keyword == "const") {
      if (value != rule) fail(at, "not " + rule.dump());
    } else if (keyword == "minimum") {
      if (value.is_number() && value.get<double>() < rule.get<double>()) fail(at, "below minimum");
    } else if (keyword == "maximum") {
      if (value.is_number() && value.get<double>() > rule.get<double>()) fail(at, "above maximum");
    } else if (keyword == "minLength" || keyword == "maxLength") {
      if (!value.is_string()) return;
      // The string's size() would count UTF-8 bytes, which is 2 for a single "é".
      const auto length = scalar_count(value.get_ref<const std::string&>());
      const auto bound = rule.get<std::size_t>();
      if (keyword == "minLength" ? length < bound : length > bound) fail(at, keyword + " broken");
    } else if (keyword == "required") {
      if (!value.is_object()) return;
      for (const auto& name : rule) {
        // Reported at the object's own path, once per absent name.
        if (!value.contains(name.get<std::string>())) fail(at, "misses " + name.dump());
      }
    } else if (keyword == "properties") {
      if (!value.is_object()) return;
      for (const auto& [name, member] : rule.items()) {
        // An absent member is no violation here; "required" decides that.
        if (value.contains(name)) check(value[name], member, at + "/" + name);
      }
    } else if (keyword == "additionalProperties") {
      if (!value.is_object()) return;
      // This keyword depends on its sibling "properties", which is why check_keyword receives the
      // whole schema. With no such sibling every member counts as additional.
      const json& declared = schema.contains("properties") ? schema["properties"] : json::object();
      for (const auto& [name, member] : value.items()) {
        // For {"a":1,"b":2} with only "a" declared and a rule of false, this yields "/b: no value
        // is allowed here".
        if (!declared.contains(name)) check(member, rule, at + "/" + name);
      }
    } else if (keyword == "items") {
      if (!value.is_array()) return;
      for (std::size_t i = 0; i < value.size(); ++i) {
        check(value[i], rule, at + "/" + std::to_string(i));
      }
    } else if (keyword == "oneOf" || keyword == "anyOf") {
      std::size_t matches = 0;
      for (const auto& option : rule) {
        // Each option gets its own checker, so the violations of an option that does not match
        // stay out of the outer list.
        Checker alone(document_);
        alone.check(value, option, at);
        if (alone.violations_.empty()) ++matches;
      }
      // The value 3 against oneOf "integer" and "number" matches 2 and fails; anyOf accepts it.
      if (matches == 0 || (keyword == "oneOf" && matches > 1)) {
        fail(at, fmt::format("matches {} of the {} options of {}", matches, rule.size(), keyword));
      }
    } else {
      throw std::invalid_argument(fmt::format("unsupported schema keyword \"{}\"", keyword));
    }
  }

  // The rule is one type name or an array of them, where a single match is enough.
  void check_type(const json& value, const json& rule, const std::string& at) {
    if (rule.is_string()) {
      if (!has_type(value, rule.get<std::string>())) fail(at, "is not " + rule.dump());
      return;
    }
    for (const auto& type : rule) {
      if (has_type(value, type.get<std::string>())) return;
    }
    fail(at, "is none of " + rule.dump());
  }

  const json& resolve(const std::string& ref) const {
    if (!ref.starts_with("#")) throw std::invalid_argument("only local $ref: " + ref);
    // Dropping the "#" leaves a JSON pointer: "#/$defs/User" becomes "/$defs/User", and "#" alone
    // the whole document. A pointer to nothing throws.
    return document_.at(json::json_pointer(ref.substr(1)));
  }

  void fail(const std::string& at, const std::string& why) {
    violations_.push_back((at.empty() ? "/" : at) + ": " + why);
  }

  const json& document_;
  std::vector<std::string> violations_;
};

}  // namespace

std::vector<std::string> schema_violations(const json& value, const json& schema,
                                           const json& document) {
  Checker checker(document);
  checker.check(value, schema, "");
  return checker.take();
}

// The returned reference points into the document, so it is valid only as long as that is.
const json& result_schema(const json& document, std::string_view method) {
  for (const auto& entry : document.at("methods")) {
    if (entry.at("name") == method) return entry.at("result").at("schema");
  }
  throw std::out_of_range(fmt::format("the discovery document lists no method \"{}\"", method));
}

const json& discovery_document() {
  // Built on the first call and kept until the process ends, so references into it may be held
  // freely.
  static const json document = parse_discovery_document(embedded_openrpc_text());
  return document;
}

}  // namespace orvo::test
