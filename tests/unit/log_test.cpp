/*
 * Feeds literal values to the logger's pieces and compares what comes back: which levels a filter
 * string lets through, how a record is rendered as text or JSON, which priority prefix a level
 * gets, and how output settings follow from the environment. The environment arrives as a plain
 * struct, so no variable is set and no stream is opened. Rendered lines are compared almost
 * entirely as exact strings, so a change of spacing, key order or escaping fails here. The tests
 * share only constants and can run in any order.
 */
#include "log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/output.hpp"

namespace orvo::log {
namespace {

// One `::` step below kTarget, which the rendered lines further down show as
// orvo_roduzoriri_server.
constexpr std::string_view kSub = "orvo_roduzoriri_server::storage";

TEST(LogFilter, DirectivesAndDefaults) {
  // An empty string still leaves a working filter: errors pass, warnings do not.
  const LogFilter none = LogFilter::parse("");
  EXPECT_TRUE(none.enabled(Level::Error, kTarget));
  EXPECT_FALSE(none.enabled(Level::Warn, kTarget));

  // An unknown level, a missing target and a missing level are each dropped, which leaves the same
  // errors-only default as an empty string.
  const LogFilter garbage = LogFilter::parse("loud, =info, x=");
  EXPECT_TRUE(garbage.enabled(Level::Error, kTarget));
  EXPECT_FALSE(garbage.enabled(Level::Warn, kTarget));

  // Level names are read in either case, and a bare level also covers targets below kTarget.
  const LogFilter info = LogFilter::parse("INFO");
  EXPECT_TRUE(info.enabled(Level::Info, kSub));
  EXPECT_FALSE(info.enabled(Level::Debug, kTarget));

  // The directive with a target beats the bare level for that target and what lies below it. The
  // match ends at a `::` boundary: storage::local gets debug, while storagex falls back to warn.
  const LogFilter mixed = LogFilter::parse("warn, orvo_roduzoriri_server::storage=debug");
  EXPECT_TRUE(mixed.enabled(Level::Debug, kSub));
  EXPECT_TRUE(mixed.enabled(Level::Debug, "orvo_roduzoriri_server::storage::local"));
  EXPECT_FALSE(mixed.enabled(Level::Info, kTarget));
  EXPECT_FALSE(mixed.enabled(Level::Debug, "orvo_roduzoriri_server::storagex"));

  // The only setting here that silences errors too.
  const LogFilter off = LogFilter::parse("off");
  EXPECT_FALSE(off.enabled(Level::Error, kTarget));
}

TEST(LogFilter, ListsWhatDoesNotParse) {
  using ::testing::ElementsAre;
  using ::testing::IsEmpty;
  // Empty input and blank pieces between commas are skipped, not reported.
  EXPECT_THAT(LogFilter::parse("").rejected(), IsEmpty());
  EXPECT_THAT(LogFilter::parse(" info , ,x=debug,").rejected(), IsEmpty());
  // Rejected pieces come back trimmed and in input order, so "x= " is listed as "x=". The valid
  // warn between them is left out.
  EXPECT_THAT(LogFilter::parse("loud, =info, x= ,warn,y=loud").rejected(),
              ElementsAre("loud", "=info", "x=", "y=loud"));
  // What parses still applies beside what does not.
  const LogFilter partly = LogFilter::parse("bogus,info");
  EXPECT_THAT(partly.rejected(), ElementsAre("bogus"));
  EXPECT_TRUE(partly.enabled(Level::Info, kTarget));
}

TEST(LogLine, FieldsAndEscapes) {
  const std::vector<Field> fields{Field("plain", "x"), Field("n", 42), Field("spaced", "a b"),
                                  Field("q", "say \"hi\"")};
  const std::string line = format_line(
      {"2025-03-01T14:05:09.000000Z", Level::Info, kTarget, "two\nlines", fields}, false);
  // Levels are padded to five columns, hence two spaces before INFO. The newline becomes a
  // backslash and an n, which keeps the record on one line. Values are quoted only when a space or
  // quote requires it: x and 42 stay bare.
  EXPECT_EQ(line,
            "2025-03-01T14:05:09.000000Z  INFO orvo_roduzoriri_server: two\\nlines plain=x n=42 "
            "spaced=\"a b\" q=\"say \\\"hi\\\"\"");
  // Only the presence of an escape sequence is checked, so the colours may change freely.
  const std::string coloured = format_line({"t", Level::Error, kTarget, "m", {}}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

TEST(LogLine, JsonObjectKeepsOrderTypesAndEscapes) {
  // The keys are deliberately not in alphabetical order, so sorting them would show.
  const std::vector<Field> fields{Field("rpc.method", "say \"hi\"\n"),
                                  Field("n", -42),
                                  Field("ok", true),
                                  Field::json_literal("rpc.id", "null"),
                                  Field("bad", std::string("\xff\x01")),
                                  Field("a", "")};
  EXPECT_EQ(format_json_line({"2025-03-01T14:05:09.000000Z", Level::Warn,
                              "orvo_roduzoriri_server::storage", "two\nlines", fields}),
            R"({"time":"2025-03-01T14:05:09.000000Z","level":"warn",)"
            R"("target":"orvo_roduzoriri_server::storage","message":"two\nlines",)"
            R"("fields":{"rpc.method":"say \"hi\"\n","n":-42,"ok":true,"rpc.id":null,)"
            R"("bad":")"
            "\xef\xbf\xbd"
            R"(\u0001","a":""}})");
  // "fields" is present even when there are none.
  EXPECT_EQ(format_json_line({"t", Level::Trace, kTarget, "m", {}}),
            R"({"time":"t","level":"trace","target":"orvo_roduzoriri_server","message":"m",)"
            R"("fields":{}})");
}

TEST(LogLine, PriorityPrefixFollowsTheLevel) {
  // These are syslog severities in the form the systemd journal reads. Syslog has nothing below
  // debug, so Trace shares 7.
  const std::vector<std::pair<Level, std::string_view>> cases{{Level::Error, "<3>"},
                                                              {Level::Warn, "<4>"},
                                                              {Level::Info, "<6>"},
                                                              {Level::Debug, "<7>"},
                                                              {Level::Trace, "<7>"}};
  for (const auto& [level, prefix] : cases) EXPECT_EQ(priority_prefix(level), prefix);
}

TEST(LogOutputChoice, FollowsTheEnvironmentAndStandardOutput) {
  using Text = std::optional<std::string_view>;
  // Device and inode, the same pair JOURNAL_STREAM spells as "64769:1234". The prefix is chosen
  // only when both numbers match.
  const std::optional<StreamId> stdout_id = StreamId{64769, 1234};
  const std::optional<StreamId> closed;
  struct Case {
    const char* name;
    OutputEnvironment environment;  // format, NO_COLOR, JOURNAL_STREAM, terminal, stdout
    Output expected;                // format, colour, priority prefix
    std::optional<std::string> rejected_format;
  };
  // Unset and set but empty are different inputs, yet an empty NO_COLOR or format must act as if
  // unset.
  const Text unset;
  // JSON drops colour even on a terminal but keeps the journal prefix. Format names are
  // case-sensitive, so "JSON" falls back to text and is handed back as rejected.
  const Case cases[] = {
      {"a file", {unset, unset, unset, false, stdout_id}, {LineFormat::Text, false, false}, {}},
      {"terminal", {unset, unset, unset, true, stdout_id}, {LineFormat::Text, true, false}, {}},
      {"NO_COLOR", {unset, "1", unset, true, stdout_id}, {LineFormat::Text, false, false}, {}},
      {"empty NO_COLOR", {unset, "", unset, true, stdout_id}, {LineFormat::Text, true, false}, {}},
      {"json", {"json", unset, unset, true, stdout_id}, {LineFormat::Json, false, false}, {}},
      {"text", {"text", unset, unset, false, stdout_id}, {LineFormat::Text, false, false}, {}},
      {"empty format", {"", unset, unset, false, stdout_id}, {LineFormat::Text, false, false}, {}},
      {"unknown",
       {"JSON", unset, unset, false, stdout_id},
       {LineFormat::Text, false, false},
       "JSON"},
      {"journal",
       {unset, unset, "64769:1234", false, stdout_id},
       {LineFormat::Text, false, true},
       {}},
      {"json journal",
       {"json", unset, "64769:1234", false, stdout_id},
       {LineFormat::Json, false, true},
       {}},
      {"other inode",
       {unset, unset, "64769:1235", false, stdout_id},
       {LineFormat::Text, false, false},
       {}},
      {"other device",
       {unset, unset, "1:1234", false, stdout_id},
       {LineFormat::Text, false, false},
       {}},
      {"no inode", {unset, unset, "64769", false, stdout_id}, {LineFormat::Text, false, false}, {}},
      {"trailing text",
       {unset, unset, "64769:1234x", false, stdout_id},
       {LineFormat::Text, false, false},
       {}},
      {"empty stream", {unset, unset, "", false, stdout_id}, {LineFormat::Text, false, false}, {}},
      {"stdout closed",
       {unset, unset, "64769:1234", false, closed},
       {LineFormat::Text, false, false},
       {}},
  };
  for (const auto& [name, environment, expected, rejected_format] : cases) {
    // Puts the row's name into any failure message from the loop.
    SCOPED_TRACE(name);
    const OutputChoice choice = choose_output(environment);
    EXPECT_EQ(choice.output.format, expected.format);
    EXPECT_EQ(choice.output.colour, expected.colour);
    EXPECT_EQ(choice.output.priority_prefix, expected.priority_prefix);
    EXPECT_EQ(choice.rejected_format, rejected_format);
  }
}

}  // namespace
}  // namespace orvo::log
