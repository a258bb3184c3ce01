/*
 * Checks object_members, which splits the text of a JSON object into members without decoding
 * them, against fixed expectations and against nlohmann::json as a reference. Whatever the outline
 * accepts here the library accepts too, while the outline may refuse text that the library would
 * take. A caller therefore has to treat a refusal as "not handled here" and not as proof of bad
 * JSON.
 */
#include "util/json_outline.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvo::json_text {
namespace {

TEST(JsonOutline, MembersOfAnObjectAsWritten) {
  const std::string text =
      R"( {"a":1, "b\"q" : "x\u00e9" ,"c":[1,{"d":null}],"e":{},"f":true,"g":-0.5E+2} )";
  const auto members = object_members(text);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 6u);
  // Keys lose their outer quotes but keep their escapes, so b\"q still has its backslash. String
  // values keep both quotes and escapes, and nested arrays and objects come back as one uncut
  // piece.
  const std::vector<std::tuple<std::string_view, Kind, std::string_view>> expected{
      {"a", Kind::Number, "1"},
      {R"(b\"q)", Kind::String, R"("x\u00e9")"},
      {"c", Kind::Array, R"([1,{"d":null}])"},
      {"e", Kind::Object, "{}"},
      {"f", Kind::Boolean, "true"},
      {"g", Kind::Number, "-0.5E+2"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*members)[i].key, std::get<0>(expected[i]));
    EXPECT_EQ((*members)[i].kind, std::get<1>(expected[i]));
    EXPECT_EQ((*members)[i].value, std::get<2>(expected[i]));
  }
  // An empty object yields a result with no members, which differs from the empty result of a
  // refusal.
  EXPECT_EQ(object_members("{}")->size(), 0u);
}

// None of these is taken for an object. The library refuses most of them too; the others are
// not objects, or are left to the library.
TEST(JsonOutline, RefusesWhatTheLibraryRefusesAndWhatItCannotTellCheaply) {
  struct Case {
    std::string text;
    // True marks text that is valid JSON but that the outline still declines, such as 1e100, a
    // number of 201 digits, or kMaxDepth arrays inside the object, which nest one level deeper
    // than the limit.
    bool library_accepts;
  };
  const std::vector<Case> cases{
      {"", false},
      {"[]", true},
      {"\"s\"", true},
      {"{", false},
      {"{}}", false},
      {"{} x", false},
      {R"({"a"})", false},
      {R"({"a":})", false},
      {R"({"a":1,})", false},
      {R"({,"a":1})", false},
      {R"({a:1})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":1e})", false},
      {R"({"a":+1})", false},
      {R"({"a":-})", false},
      {R"({"a":tru})", false},
      {R"({"a":nul})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12"})", false},
      {R"({"a":"\ud800"})", false},
      {R"({"a":"\udc00"})", false},
      {R"({"a":"\ud800\u0041"})", false},
      {"{\"a\":\"tab\there\"}", false},
      {std::string("{\"a\":\"nul\0\"}", 10), false},
      {"{\"a\":\"\xc0\xaf\"}", false},          // overlong
      {"{\"a\":\"\xed\xa0\x80\"}", false},      // an encoded surrogate
      {"{\"a\":\"\xf4\x90\x80\x80\"}", false},  // above U+10FFFF
      {"{\"a\":\"\xe2\x82\"}", false},          // cut short
      {"{\"a\":\"\x80\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {R"({"a":"unterminated)", false},
      {R"({"a":1e999})", false},
      {R"({"a":1e400})", false},
      {R"({"a":1e100})", true},
      {"{\"a\":" + std::string(201, '9') + "}", true},
      {"\xef\xbb\xbf{}", true},  // byte-order mark
      {"{\"a\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(object_members(c.text));
    EXPECT_EQ(nlohmann::json::accept(c.text), c.library_accepts);
  }
}

TEST(JsonOutline, TakesWellFormedEdgeCases) {
  // These sit just inside the limits: kMaxDepth - 1 arrays plus the enclosing object make exactly
  // kMaxDepth levels, and 1e-99 is taken although 1e100 is not.
  const std::vector<std::string> texts{
      R"({"a":"\ud83d\ude00 \" \\ \/ \b \f \n \r \t"})",
      "{\"a\":\"\xc2\x80 \xe0\xa0\x80 \xed\x9f\xbf \xef\xbf\xbf \xf0\x90\x80\x80 "
      "\xf4\x8f\xbf\xbf\"}",
      R"({"a":[-0,0.0,1E5,1e-99,[],[[]],{"b":{}}]})",
      "\t\r\n{ \"a\" :\n1 }\n",
      "{\"a\":" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(object_members(text));
    EXPECT_TRUE(nlohmann::json::accept(text));
  }
}

}  // namespace
}  // namespace orvo::json_text
