// Typed records over stored JSON: what each stored value reads as, and that writing it back
// gives the stored value again.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tables/record.hpp"
#include "validation/text_types.hpp"

namespace orvo {
namespace {

using nlohmann::json;
using store::kNull;
using store::member;
using store::Nullable;

struct Note {
  std::optional<std::int64_t> id;
  std::optional<std::string> title;
  Nullable<std::string> deleted_at;
  json rest = json::object();

  static constexpr auto members() {
    return std::make_tuple(member("id", &Note::id), member("title", &Note::title),
                           member("deleted_at", &Note::deleted_at));
  }
};

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(Record, StoredValuesReadAsTheirTypedMembersAndWriteBackUnchanged) {
  struct Case {
    std::string stored;
    std::optional<std::int64_t> id;
    std::optional<std::string> title;
    Nullable<std::string> deleted_at;
    json rest;
  };
  const std::vector<Case> cases{
      {R"({"deleted_at":"2025-01-01 00:00:00","id":1,"title":"a"})", 1, "a",
       std::string("2025-01-01 00:00:00"), json::object()},
      {"{}", {}, {}, {}, json::object()},
      // Members the record does not name, nested ones among them.
      {R"({"extra":{"list":[1,{"b":null}]},"flag":true,"id":2,"z":1.5})",
       2,
       {},
       {},
       json::parse(R"({"extra":{"list":[1,{"b":null}]},"flag":true,"z":1.5})")},
      // null: kept aside for a plain optional, read as null where null is told from absent.
      {R"({"deleted_at":null,"id":null,"title":null})",
       {},
       {},
       kNull,
       json::parse(R"({"id":null,"title":null})")},
      // Another JSON type than the member's: kept aside, the member absent.
      {R"({"deleted_at":false,"id":"7","title":5})",
       {},
       {},
       {},
       json::parse(R"({"deleted_at":false,"id":"7","title":5})")},
      {R"({"id":1.0})", {}, {}, {}, json::parse(R"({"id":1.0})")},
      {R"({"id":-0.5,"title":["a"]})", {}, {}, {}, json::parse(R"({"id":-0.5,"title":["a"]})")},
      // The edges of a 64-bit signed integer, and just beyond them.
      {R"({"id":9223372036854775807})", kMax, {}, {}, json::object()},
      {R"({"id":-9223372036854775808})", kMin, {}, {}, json::object()},
      {R"({"id":9223372036854775808})", {}, {}, {}, json::parse(R"({"id":9223372036854775808})")},
      {R"({"id":18446744073709551615})", {}, {}, {}, json::parse(R"({"id":18446744073709551615})")},
      {R"({"id":-9223372036854775809})", {}, {}, {}, json::parse(R"({"id":-9223372036854775809})")},
      {R"({"id":0,"title":""})", 0, "", {}, json::object()},
      // Values that are no object name nothing.
      {"null", {}, {}, {}, json(nullptr)},
      {R"([{"id":1}])", {}, {}, {}, json::parse(R"([{"id":1}])")},
      {R"("text")", {}, {}, {}, json("text")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const json stored = json::parse(c.stored);
    const auto note = store::read_record<Note>(stored);
    EXPECT_EQ(note.id, c.id);
    EXPECT_EQ(note.title, c.title);
    EXPECT_EQ(note.deleted_at, c.deleted_at);
    EXPECT_EQ(note.rest, c.rest);
    const json written = store::record_json(note);
    EXPECT_EQ(written, stored);
    // Equal as values is not enough: 1.0 and 1 compare equal, and the text is what is stored.
    EXPECT_EQ(written.dump(), stored.dump());
  }
}

TEST(Record, SetMembersGoOverTheStoredOnesAndAbsentOnesLeaveThemBe) {
  auto note = store::read_record<Note>(
      json::parse(R"({"deleted_at":"2025-01-01 00:00:00","extra":1,"id":"7","title":5})"));
  note.title = "now text";
  note.deleted_at = kNull;
  EXPECT_EQ(store::record_json(note),
            json::parse(R"({"deleted_at":null,"extra":1,"id":"7","title":"now text"})"));
  note.deleted_at = {};
  note.id = 3;
  EXPECT_EQ(store::record_json(note), json::parse(R"({"extra":1,"id":3,"title":"now text"})"));

  Note fresh;
  fresh.id = 1;
  EXPECT_EQ(store::record_json(fresh).dump(), R"({"id":1})");
  EXPECT_EQ(store::record_json(Note{}).dump(), "{}");

  // Rows written by plain SQL that hold no object: null turns into one, the others refuse.
  auto from_null = store::read_record<Note>(json(nullptr));
  from_null.id = 4;
  EXPECT_EQ(store::record_json(from_null).dump(), R"({"id":4})");
  auto from_array = store::read_record<Note>(json::array());
  from_array.id = 4;
  EXPECT_THROW(store::record_json(from_array), json::type_error);
}

TEST(Record, GivenFieldsAreSetAndNoted) {
  Note note;
  note.title = "old";
  json changed = json::array();
  store::set_if_given(note.title, changed, "title", std::optional<std::string>());
  EXPECT_EQ(note.title, "old");
  EXPECT_EQ(changed, json::array());
  store::set_if_given(note.title, changed, "title", std::optional<Name>(Name{"checked"}));
  store::set_if_given(note.title, changed, "title", std::optional<std::string>("old"));
  EXPECT_EQ(note.title, "old");
  EXPECT_EQ(changed, json::parse(R"(["title","title"])"));
}

}  // namespace
}  // namespace orvo
