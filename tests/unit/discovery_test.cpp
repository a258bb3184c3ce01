/*
 * Holds the embedded OpenRPC text and the dispatcher's method table to each other, so that neither
 * can change without the other. Four tests parse the text afresh and walk the resulting JSON: two
 * compare it with method_names() and find_method(), two check references and generator hints
 * inside the document itself. The last feeds broken text to the parser. The tests share no state
 * and can run in any order.
 */
#include "pipeline/discovery.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/method_table.hpp"

namespace orvo {
namespace {

// Adding or removing a method changes this figure on purpose, together with the table.
constexpr std::size_t kMethodCount = 92;

TEST(Discovery, DocumentsExactlyTheDispatchedMethods) {
  const auto document = parse_discovery_document(embedded_openrpc_text());
  ASSERT_EQ(document["openrpc"], "1.3.0");
  ASSERT_EQ(document["methods"].size(), kMethodCount);
  std::set<std::string> documented;
  for (const auto& method : document["methods"]) {
    const std::string name = method["name"];
    // A set swallows repeats, so checking the insertion names the repeated method instead of
    // leaving only a mismatch at the end.
    EXPECT_TRUE(documented.insert(name).second) << name << " documented twice";
    EXPECT_TRUE(method.contains("description")) << name;
    // Fatal, because the loops below index both members through a const reference, where
    // operator[] must not be given a missing key.
    ASSERT_TRUE(method.contains("params") && method["params"].is_array()) << name;
    ASSERT_TRUE(method.contains("result")) << name;
    for (const auto* key : {"name", "description", "schema"}) {
      EXPECT_TRUE(method["result"].contains(key)) << name << ": result without " << key;
    }
    for (const auto& param : method["params"]) {
      EXPECT_NE(param["name"], "caller_id") << name << ": injected members are not parameters";
    }
  }
  std::set<std::string> dispatched;
  for (const auto name : method_names()) {
    EXPECT_TRUE(dispatched.insert(std::string(name)).second) << name << " dispatched twice";
  }
  EXPECT_EQ(dispatched.size(), kMethodCount);
  // Equal counts would not be enough: 92 names on each side could still differ in one.
  EXPECT_EQ(documented, dispatched);
}

// The document is where methods are described; the table's one-line help only repeats it.
TEST(Discovery, EachMethodsHelpIsTheFirstSentenceOfItsDescription) {
  const auto document = parse_discovery_document(embedded_openrpc_text());
  for (const auto& entry : document["methods"]) {
    const std::string name = entry["name"];
    const Method* method = find_method(name);
    ASSERT_NE(method, nullptr) << name;
    const std::string description = entry["description"];
    // In "Lists users. Newest first." the match is at 11, and substr(0, 12) keeps the full stop
    // but not the space. A description without ". " must equal the help as a whole.
    const auto end = description.find(". ");
    EXPECT_EQ(method->help, end == std::string::npos ? description : description.substr(0, end + 1))
        << name;
  }
}

TEST(Discovery, ReferencesResolve) {
  const auto document = parse_discovery_document(embedded_openrpc_text());
  const auto& schemas = document["components"]["schemas"];
  const std::string prefix = "#/components/schemas/";
  // Flattening gives one level of pointer keys, such as "/components/schemas/X/properties/y/$ref",
  // so references at any depth are found without recursion. The result needs a name because
  // items() only refers to the object it walks.
  const auto flat = document.flatten();
  for (const auto& [pointer, value] : flat.items()) {
    if (!pointer.ends_with("/$ref")) continue;
    const std::string ref = value;
    ASSERT_TRUE(ref.starts_with(prefix)) << ref;
    EXPECT_TRUE(schemas.contains(ref.substr(prefix.size()))) << ref;
  }
}

// Stock generators name types by title, call by name only when told, and take a parameter
// without `required: false` as required.
TEST(Discovery, CarriesWhatStockGeneratorsNeed) {
  const auto document = parse_discovery_document(embedded_openrpc_text());
  for (const auto& [name, schema] : document["components"]["schemas"].items()) {
    EXPECT_EQ(schema.value("title", ""), name);
  }
  for (const auto& method : document["methods"]) {
    const std::string name = method["name"];
    EXPECT_EQ(method.value("paramStructure", ""), "by-name") << name;
    bool optional_seen = false;
    for (const auto& param : method["params"]) {
      ASSERT_TRUE(param.contains("required") && param["required"].is_boolean()) << name;
      const bool required = param["required"];
      // Once an optional parameter is seen, the flag stays set: required values of true, false,
      // true fail at the third.
      EXPECT_FALSE(required && optional_seen) << name << ": a required parameter after an "
                                              << "optional one cannot be passed by position";
      optional_seen = optional_seen || !required;
    }
  }
}

TEST(Discovery, UnparsableTextGivesEmptyObject) {
  EXPECT_EQ(parse_discovery_document("{\"openrpc\":"), nlohmann::json::object());
  EXPECT_EQ(parse_discovery_document(""), nlohmann::json::object());
}

}  // namespace
}  // namespace orvo
