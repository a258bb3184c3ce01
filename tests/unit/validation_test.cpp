/*
 * Checks how client input is measured, cleaned and refused, from single characters up to whole
 * request records. Cluster counting and trimming come first, then the per-kind text limits and the
 * e-mail syntax, and last the parsing of JSON parameters into typed records, where those text
 * rules show up again as error messages. Most cases compare the exact wording, so a changed
 * message fails here even if the same input is still refused. The tests share no state and can run
 * in any order.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/unicode.hpp"
#include "validation/email.hpp"
#include "validation/records.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// The unit may be several bytes long, so the result can be far longer in bytes than in characters:
// 100 flags of 8 bytes make 800.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// The message of the Validation error that reading `params` as Record raises.
template <typename Record>
std::string failure(json params) {
  // Only RpcError is caught; any other exception escapes and fails the test that called this.
  try {
    parse_input<Record>(std::move(params));
  } catch (const RpcError& e) {
    EXPECT_EQ(e.kind(), RpcError::Kind::Validation);
    return e.wire_message();
  }
  // Returned when the input was accepted, so the caller's comparison fails with a readable text.
  return "(no failure)";
}

// The last four counted texts each hold two code points and still count as one, so neither bytes
// nor code points would give these numbers.
TEST(Unicode, GraphemesAndWhiteSpace) {
  EXPECT_EQ(grapheme_count(""), 0u);
  EXPECT_EQ(grapheme_count("abc"), 3u);
  EXPECT_EQ(grapheme_count("e\xcc\x81"), 1u);                         // e + combining acute
  EXPECT_EQ(grapheme_count("\xf0\x9f\x87\xab\xf0\x9f\x87\xb7"), 1u);  // flag FR
  EXPECT_EQ(grapheme_count("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"), 1u);  // thumbs up + skin tone
  EXPECT_EQ(grapheme_count("\r\n"), 1u);
  EXPECT_EQ(trim_white_space("  word \t\n"), "word");
  EXPECT_EQ(trim_white_space("\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8"), "x");  // NBSP, ideographic, LS
  // Unicode does not give U+200B the White_Space property, despite its name, so it stays; the line
  // separator above has the property and goes.
  EXPECT_EQ(trim_white_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white
  EXPECT_EQ(trim_white_space(" \n "), "");
}

// A prefix never splits a cluster, and holds as many clusters as grapheme_count sees in it.
TEST(Unicode, GraphemePrefixAndLowerCase) {
  const std::string e_acute = "e\xcc\x81";
  const std::string flag = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";
  struct Case {
    std::string text;
    std::size_t max;
    std::string prefix;
  };
  // A limit of zero gives an empty prefix, and one beyond the end gives the whole text. Marks stay
  // with their base: an e followed by three accents is 7 bytes but one cluster, so a limit of 1
  // keeps them all.
  const std::vector<Case> cases{
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {e_acute + e_acute + "x", 2, e_acute + e_acute},
      {e_acute + "\xcc\x81\xcc\x81" + "x", 1, e_acute + "\xcc\x81\xcc\x81"},
      {flag + flag + flag, 2, flag + flag},
      {"\r\nz", 1, "\r\n"},
      {"a\xff"
       "b",
       2, "a\xff"},  // an invalid byte counts as one, as in grapheme_count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    const std::string_view prefix = grapheme_prefix(c.text, c.max);
    EXPECT_EQ(prefix, c.prefix);
    // Three flags cut to 2 give min(2, 3) = 2; "abc" with a limit of 9 gives min(9, 3) = 3.
    EXPECT_EQ(grapheme_count(prefix), std::min(c.max, grapheme_count(c.text)));
  }
  // Lowering the case does not trim: the outer spaces remain.
  EXPECT_EQ(lower_case(" Ann@X.IO "), " ann@x.io ");
  EXPECT_EQ(lower_case("\xc3\x89LODIE@\xc3\x89T\xc3\x89.fr"), "\xc3\xa9lodie@\xc3\xa9t\xc3\xa9.fr");
  // The literal is split because a hex escape swallows every hex digit after it, and B is one. The
  // invalid byte passes through unchanged while the letter after it is still lowered.
  EXPECT_EQ(lower_case("a\xff"
                       "B"),
            "a\xff"
            "b");
}

TEST(TextTypes, LimitsAndNormalisation) {
  struct Case {
    TextKind kind;
    std::string input;
    // Empty when the input is accepted; only then is the stored text compared.
    std::optional<std::string> error;
    std::string stored;
  };
  const std::string flag = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";
  // Names are trimmed before they are measured, while message content is only tested for being
  // blank and keeps its spaces. Lengths count clusters, so 100 flags pass a limit of 100. E-mail
  // is limited in bytes instead: 64 + 1 + 185 + 4 = 254 passes, and one more b does not.
  const std::vector<Case> cases{
      {TextKind::Name, "   ", "field `name`: must not be empty", ""},
      {TextKind::Name, "  word  ", std::nullopt, "word"},
      {TextKind::Name, repeat("a", 100), std::nullopt, repeat("a", 100)},
      {TextKind::Name, repeat("a", 101), "field `name`: must be ≤ 100 characters (101 given)", ""},
      {TextKind::Name, repeat(flag, 100), std::nullopt, repeat(flag, 100)},
      {TextKind::Title, repeat("b", 201), "field `title`: must be ≤ 200 characters (201 given)",
       ""},
      {TextKind::Description, "", std::nullopt, ""},
      {TextKind::Description, repeat("c", 1000), std::nullopt, repeat("c", 1000)},
      {TextKind::Description, repeat("c", 1204),
       "field `description`: must be ≤ 1000 characters (1204 given)", ""},
      {TextKind::MessageContent, "\n\t ", "field `content`: must not be empty or whitespace-only",
       ""},
      {TextKind::MessageContent, " hi ", std::nullopt, " hi "},
      {TextKind::MessageContent, repeat("d", 40001),
       "field `content`: must be ≤ 40000 characters (40001 given)", ""},
      {TextKind::DocumentContent, "", std::nullopt, ""},
      {TextKind::Email, "Ann@Example.com", std::nullopt, "Ann@Example.com"},
      {TextKind::Email, repeat("a", 64) + "@" + repeat("b", 185) + ".com", std::nullopt,
       repeat("a", 64) + "@" + repeat("b", 185) + ".com"},
      {TextKind::Email, repeat("a", 64) + "@" + repeat("b", 186) + ".com",
       "field `email`: must be ≤ 254 bytes", ""},
      {TextKind::Email, "ann@localhost", "field `email`: domain must contain at least one '.'", ""},
  };
  for (const auto& c : cases) {
    // check_text rewrites its argument in place, so it gets a copy of the constant case.
    std::string value = c.input;
    EXPECT_EQ(check_text(c.kind, value), c.error) << c.input.substr(0, 40);
    if (!c.error) {
      EXPECT_EQ(value, c.stored);
    }
  }
}

TEST(Email, AddressSyntax) {
  // Beyond plain addresses these cover a quoted local part with a space or an escaped quote, an
  // address literal in brackets, and letters outside ASCII on both sides.
  for (const char* good :
       {"a@b.c", "first.last+tag@sub.example.org", "\"john doe\"@example.com", "\"a\\\"b\"@x.io",
        "user@[192.168.0.1]", "!#$%&'*+-/=?^_`{|}~@x.y", "jos\xc3\xa9@exampl\xc3\xa9.fr"}) {
    EXPECT_TRUE(parse_email(good).parts) << good << ": " << parse_email(good).reason;
  }
  const std::vector<std::pair<const char*, const char*>> bad{
      {"", "address is empty"},
      {"plain", "missing '@' separator"},
      {"@x.y", "local part is empty"},
      {"a@", "domain is empty"},
      {".a@x.y", "local part must not start with '.'"},
      {"a.@x.y", "local part must not end with '.'"},
      {"a..b@x.y", "local part must not contain consecutive dots"},
      {"a b@x.y", "invalid character ' ' in local part"},
      {"a@b@x.y", "invalid character '@' in domain"},
      {"a@x..y", "domain must not contain consecutive dots"},
      {"\"abc@x.y", "unterminated quoted local part"},
      {"\"a\"b@x.y", "missing '@' after quoted local part"},
      {"a@[1.2.3.4", "unterminated domain literal"},
      {"a@[1.2[3]", "invalid character in domain literal"},
  };
  for (const auto& [text, reason] : bad) {
    const auto parsed = parse_email(text);
    EXPECT_FALSE(parsed.parts) << text;
    EXPECT_EQ(parsed.reason, reason) << text;
  }
}

TEST(Records, ObjectForm) {
  // A null optional field reads as absent, and the key "_orvo_user" is let through without an
  // error, unlike the unknown key in the failure tests. The name arrives already trimmed.
  const auto created = parse_input<WorkspaceCreate>(json{
      {"name", "  Support  "}, {"description", nullptr}, {"_orvo_user", "x"}, {"caller_id", 7}});
  EXPECT_EQ(created.name.value, "Support");
  EXPECT_FALSE(created.description);
  EXPECT_EQ(created.caller_id, 7u);

  const auto shared =
      parse_input<DocumentShare>(json{{"document_id", 1}, {"user_id", 2}, {"role", "editor"}});
  EXPECT_EQ(shared.role, Role::Editor);
  const auto group = parse_input<GroupCreate>(json{{"name", "g"}, {"workspace_ids", {1, 2}}});
  EXPECT_EQ(group.workspace_ids, (IdList{1, 2}));
}

TEST(Records, FailureTexts) {
  EXPECT_EQ(failure<WorkspaceCreate>(json{{"name", "   "}}), "field `name`: must not be empty");
  EXPECT_EQ(failure<WorkspaceCreate>(json::object()), "missing field `name`");
  EXPECT_EQ(failure<UserCreate>(json{{"name", "a"}, {"colour", "red"}}),
            "unknown field `colour`, expected one of `name`, `email`, `avatar_url`, `color`, "
            "`alias`, `caller_id`");
  // Nothing is converted: digits in a string are still a string.
  EXPECT_EQ(failure<WorkspaceUpdate>(json{{"id", "5"}}),
            "invalid type: string \"5\", expected u64");
  // A negative integer has the right type but lies out of range, hence "invalid value"; the 1.0
  // below is refused for its type although it is a whole number.
  EXPECT_EQ(failure<WorkspaceUpdate>(json{{"id", -1}}),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(failure<WorkspaceUpdate>(json{{"id", 1.0}}),
            "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(failure<WorkspaceUpdate>(json{{"id", nullptr}}), "invalid type: null, expected u64");
  EXPECT_EQ(failure<ChannelCreate>(json{{"workspace_id", 1}, {"name", "n"}, {"is_private", 1}}),
            "invalid type: integer `1`, expected a boolean");
  // The message names the offending element, not the field or its position in the list.
  EXPECT_EQ(failure<MessageSend>(json{{"channel_id", 1}, {"attachment_ids", {1, "2"}}}),
            "invalid type: string \"2\", expected u64");
  // Role names are matched with their case.
  EXPECT_EQ(failure<DocumentShare>(json{{"document_id", 1}, {"user_id", 2}, {"role", "Editor"}}),
            "field `role`: must be \"viewer\" or \"editor\", got \"Editor\"");
  // The client's quote, backslash and newline come back escaped, so the message stays on one line
  // and its closing quote is unambiguous.
  EXPECT_EQ(failure<DocumentShare>(json{{"document_id", 1}, {"user_id", 2}, {"role", "a\"\\\n"}}),
            "field `role`: must be \"viewer\" or \"editor\", got \"a\\\"\\\\\\n\"");
  // Parameters that are neither object nor array fail as a whole, before any field is looked at.
  EXPECT_EQ(failure<WorkspaceCreate>(json(5)),
            "invalid type: integer `5`, expected struct WorkspaceCreate");
  EXPECT_EQ(failure<WorkspaceCreate>(json(nullptr)),
            "invalid type: null, expected struct WorkspaceCreate");
}

// A key or text of any length shows as its first 200 code points and "…".
TEST(Records, FailureTextsCutTheClientsText) {
  // Far beyond the cut, so an error that echoed its input in full would be a megabyte long. The
  // three checks cover a key, a value of the wrong type and a refused role.
  const std::string long_text(1'000'000, 'x');
  const std::string shown = std::string(200, 'x') + "…";
  EXPECT_EQ(failure<UserCreate>(json{{"name", "a"}, {long_text, 1}}),
            "unknown field `" + shown +
                "`, expected one of `name`, `email`, `avatar_url`, `color`, `alias`, `caller_id`");
  EXPECT_EQ(failure<WorkspaceUpdate>(json{{"id", long_text}}),
            "invalid type: string \"" + shown + "\", expected u64");
  EXPECT_EQ(failure<DocumentShare>(json{{"document_id", 1}, {"user_id", 2}, {"role", long_text}}),
            "field `role`: must be \"viewer\" or \"editor\", got \"" + shown + "\"");
}

TEST(Records, ArrayForm) {
  // A braced list of plain values makes a JSON array, and the fields are then filled by position:
  // name first, description second, caller_id fourth.
  const auto created = parse_input<WorkspaceCreate>(json{"Ops", "desc", nullptr, 3});
  EXPECT_EQ(created.name.value, "Ops");
  EXPECT_EQ(created.description->value, "desc");
  EXPECT_EQ(created.caller_id, 3u);
  // Optional fields may be null but not left off the end: all four positions have to be there.
  EXPECT_EQ(failure<WorkspaceCreate>(json{"Ops", nullptr}),
            "invalid length 2, expected struct WorkspaceCreate with 4 elements");
  EXPECT_EQ(failure<WorkspaceCreate>(json{"Ops", nullptr, nullptr, nullptr, 1}),
            "invalid length 5, expected fewer elements in array");
  // Elements are checked as they are read, so the blank name is reported although this array is
  // also too short.
  EXPECT_EQ(failure<WorkspaceCreate>(json{" ", nullptr}), "field `name`: must not be empty");
}

TEST(Records, ErrorDataRepeatsTheText) {
  try {
    parse_input<WorkspaceCreate>(json::object());
    FAIL();
  } catch (const RpcError& e) {
    // The outer parentheses keep the commas inside the braces from being taken as separators
    // between macro arguments.
    EXPECT_EQ(e.to_wire()["data"], (json{{"deserialize_error", "missing field `name`"},
                                         {"reason", "deserialize_or_constraint_violation"}}));
  }
}

TEST(AttachmentSize, Bounds) {
  EXPECT_NO_THROW(validate_attachment_size(1));
  // Both ends are allowed: 25 * 1024 * 1024 = 26214400 bytes is the largest size accepted, and one
  // byte is the smallest.
  EXPECT_NO_THROW(validate_attachment_size(26214400));
  try {
    validate_attachment_size(0);
    FAIL();
  } catch (const RpcError& e) {
    // The whole wire form is compared here; -32602 is JSON-RPC's code for invalid params.
    EXPECT_EQ(e.to_wire(), (json{{"code", -32602},
                                 {"data", {{"field", "data"}, {"reason", "empty"}}},
                                 {"message", "attachment is empty"}}));
  }
  try {
    // One byte over the limit. The message rounds the limit to 25 MB, while the data gives both
    // sizes in exact bytes for a client to compute with.
    validate_attachment_size(26214401);
    FAIL();
  } catch (const RpcError& e) {
    EXPECT_EQ(e.wire_message(), "attachment too large (26214401 bytes, max 25 MB)");
    EXPECT_EQ(e.to_wire()["data"], (json{{"actual_bytes", 26214401},
                                         {"field", "data"},
                                         {"max_bytes", 26214400},
                                         {"reason", "too_large"}}));
  }
}

}  // namespace
}  // namespace orvo
