#include "util/echoed_text.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/unicode.hpp"

namespace orvo {
namespace {

std::string times(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(Echoed, KeepsTwoHundredCodePointsAndMarksTheCut) {
  const std::string euro = "\xe2\x82\xac";      // three bytes
  const std::string face = "\xf0\x9f\x98\x80";  // four bytes
  const std::string acute = "e\xcc\x81";        // two code points, one character
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"no.such", "no.such"},
      {times("a", 200), times("a", 200)},
      {times("a", 201), times("a", 200) + "…"},
      {times("a", 1'500'000), times("a", 200) + "…"},
      // The cut falls after whole sequences, however many bytes each has.
      {times("a", 199) + euro + "b", times("a", 199) + euro + "…"},
      {times("a", 199) + face + face, times("a", 199) + face + "…"},
      {times(euro, 200), times(euro, 200)},
      {times(euro, 201), times(euro, 200) + "…"},
      // Code points, not characters: a combining mark counts on its own.
      {times(acute, 101), times(acute, 100) + "…"},
      // Invalid bytes count one each and are kept as they are.
      {times("\xff", 201), times("\xff", 200) + "…"},
      {times("a", 199) + "\xe2\x82" + "zz", times("a", 199) + "\xe2" + "…"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_EQ(echoed(text), shown);
  }
}

TEST(Echoed, NeverEndsInsideAUtf8SequenceOfValidText) {
  // Leading ASCII moves the 200th code point onto sequences of each length in turn.
  const std::string mixed = times("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 100);
  for (std::size_t lead = 0; lead < 3; ++lead) {
    const std::string shown = echoed(times("a", lead) + mixed);
    EXPECT_TRUE(is_valid_utf8(shown));
    EXPECT_EQ(scalar_count(shown), kEchoedCodePoints + 1);  // with the "…"
  }
}

}  // namespace
}  // namespace orvo
