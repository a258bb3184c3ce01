#include "util/echo_cut.hpp"

#include <gtest/gtest.h>

namespace orvo {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(EchoCut, KeepsShortTextAndCutsLongTextAtACodePoint) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {repeated("a", 200), repeated("a", 200)},
      {repeated("a", 201), repeated("a", 200) + "…"},
      // Two, three and four bytes a code point: never cut inside one.
      {repeated("é", 201), repeated("é", 200) + "…"},
      {"a" + repeated("€", 200), "a" + repeated("€", 199) + "…"},
      {repeated("😀", 200), repeated("😀", 200)},
      {repeated("😀", 1'000), repeated("😀", 200) + "…"},
      // Invalid bytes count one each and are kept as they are.
      {repeated("\xff", 250), repeated("\xff", 200) + "…"},
      {repeated("a", 199) + "\xe2\x82" + "b", repeated("a", 199) + "\xe2" + "…"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(cut_for_echo(text), expected);
  }
}

}  // namespace
}  // namespace orvo
