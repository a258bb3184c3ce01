/*
 * Tests how a file name is shortened to a limit in bytes: the part before the last extension is
 * cut, the extension is kept where it fits, and no UTF-8 character is split. The first test tries
 * edge cases with small limits, the second the default limit with names that are far too long.
 */
#include "util/file_name.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "util/unicode.hpp"

namespace orvo {
namespace {

TEST(ShortenFileName, CutsAtACharacterBoundaryKeepingTheExtension) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // The extension is set aside first: "abcdefg.txt" at 10 leaves 10 - 4 = 6 bytes for the stem,
  // "abcdef". In "ab€cd" the euro sign fills bytes 3 to 5, so a limit of 4 falls inside it and the
  // cut moves back to "ab".
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases{
      {"abcdef.txt", 10, "abcdef.txt"},
      {"abcdefg.txt", 10, "abcdef.txt"},
      {"abcdefgh", 4, "abcd"},
      {"ab.cdef.txt", 8, "ab.c.txt"},
      {"abc.def.txt", 8, "abc.txt"},     // no "abc..txt"
      {"a.verylongext", 8, "a.verylo"},  // no room left before the extension
      {".abcdefgh", 4, ".abc"},          // a leading dot starts no extension
      {"ab" + euro + "cd", 4, "ab"},
      {"ab" + euro + "cd", 5, "ab" + euro},
      {"a" + euro + euro + ".md", 7, "a" + euro + ".md"},
      {euro + ".abcde", 8, euro + ".abcd"},  // the euro sign does not fit before ".abcde"
      {std::string(10, '\x80'), 4, "\x80"},  // stray continuation bytes: back up three at most
  };
  for (const auto& [name, limit, shortened] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shorten_file_name(name, limit), shortened);
  }
}

TEST(ShortenFileName, LongNamesFitTheFileSystem) {
  const std::string e_acute = "\xc3\xa9";
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += e_acute;
  // With 255 bytes in all, ".pdf" leaves 251 for the stem. Only ".gz" counts as the extension of
  // ".tar.gz", which leaves 252 bytes, or 126 two-byte letters.
  const std::vector<std::pair<std::string, std::string>> cases{
      {std::string(300, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
      {std::string(300, 'a'), std::string(255, 'a')},
      {accented + ".tar.gz", accented.substr(0, 252) + ".gz"},
      {"x" + accented, "x" + accented.substr(0, 254)},
  };
  for (const auto& [name, shortened] : cases) {
    SCOPED_TRACE(name.size());
    const std::string result = shorten_file_name(name);
    EXPECT_EQ(result, shortened);
    EXPECT_LE(result.size(), kMaxFileNameBytes);
    EXPECT_TRUE(is_valid_utf8(result));
  }
}

}  // namespace
}  // namespace orvo
