/*
 * Checks which levels a parsed filter lets through for a target, and how a record is laid out as
 * one line of text.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

namespace orvo::log {
namespace {

constexpr std::string_view kSub = "orvo_roduzoriri_server::storage";

TEST(LogFilter, DirectivesAndDefaults) {
  const LogFilter none = LogFilter::parse("");
  EXPECT_TRUE(none.enabled(Level::Error, kTarget));
  EXPECT_FALSE(none.enabled(Level::Warn, kTarget));

  // None of the three pieces is a usable directive, so the filter behaves like the empty one and
  // passes errors but not warnings.
  const LogFilter garbage = LogFilter::parse("loud, =info, x=");
  EXPECT_TRUE(garbage.enabled(Level::Error, kTarget));
  EXPECT_FALSE(garbage.enabled(Level::Warn, kTarget));

  const LogFilter info = LogFilter::parse("INFO");
  EXPECT_TRUE(info.enabled(Level::Info, kSub));
  EXPECT_FALSE(info.enabled(Level::Debug, kTarget));

  // The directive for a target overrides the general level and covers its children after "::", but
  // not storagex, which merely begins with the same letters.
  const LogFilter mixed = LogFilter::parse("warn, orvo_roduzoriri_server::storage=debug");
  EXPECT_TRUE(mixed.enabled(Level::Debug, kSub));
  EXPECT_TRUE(mixed.enabled(Level::Debug, "orvo_roduzoriri_server::storage::local"));
  EXPECT_FALSE(mixed.enabled(Level::Info, kTarget));
  EXPECT_FALSE(mixed.enabled(Level::Debug, "orvo_roduzoriri_server::storagex"));

  const LogFilter off = LogFilter::parse("off");
  EXPECT_FALSE(off.enabled(Level::Error, kTarget));
}

TEST(LogLine, FieldsAndEscapes) {
  // The newline is escaped to keep the record on one line, and values with spaces or quotes are
  // quoted.
  const std::string line = format_line(
      "2025-03-01T14:05:09.000000Z", Level::Info, kTarget, "two\nlines",
      {Field("plain", "x"), Field("n", 42), Field("spaced", "a b"), Field("q", "say \"hi\"")},
      false);
  EXPECT_EQ(line,
            "2025-03-01T14:05:09.000000Z  INFO orvo_roduzoriri_server: two\\nlines plain=x n=42 "
            "spaced=\"a b\" q=\"say \\\"hi\\\"\"");
  const std::string coloured = format_line("t", Level::Error, kTarget, "m", {}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace orvo::log
