// The quick look at stored records: whatever it takes for an object, the JSON library accepts
// as that object, member by member, so that passing the text through answers what decoding it
// would.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "util/json_outline.hpp"

namespace {

bool has_kind(const nlohmann::json& value, orvo::json_text::Kind kind) {
  using orvo::json_text::Kind;
  switch (kind) {
    case Kind::Null:
      return value.is_null();
    case Kind::Boolean:
      return value.is_boolean();
    case Kind::Number:
      return value.is_number();
    case Kind::String:
      return value.is_string();
    case Kind::Array:
      return value.is_array();
    case Kind::Object:
      return value.is_object();
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  namespace json_text = orvo::json_text;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto members = json_text::object_members(input);
  if (!members) return 0;
  const json decoded = json::parse(input, nullptr, false);
  FUZZ_REQUIRE(!decoded.is_discarded() && decoded.is_object());
  FUZZ_REQUIRE(decoded.size() <= members->size());
  for (const auto& member : *members) {
    const json key = json::parse("\"" + std::string(member.key) + "\"", nullptr, false);
    FUZZ_REQUIRE(key.is_string() && decoded.contains(key.get<std::string>()));
    const json value = json::parse(member.value, nullptr, false);
    FUZZ_REQUIRE(!value.is_discarded());
    FUZZ_REQUIRE(has_kind(value, member.kind));
  }
  // With distinct keys, each member is exactly the decoded value under its key.
  if (decoded.size() == members->size()) {
    for (const auto& member : *members) {
      const std::string key = json::parse("\"" + std::string(member.key) + "\"").get<std::string>();
      FUZZ_REQUIRE(json::parse(member.value) == decoded[key]);
    }
  }
  return 0;
}
