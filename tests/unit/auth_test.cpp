/*
 * Checks the parts behind magic links: hashing a token, drawing one, comparing digests, and
 * appending lines to the outbox file. The first three are plain functions. The outbox tests share
 * a fixture that clears the umask and works in a temporary directory, then judge each append by
 * the content and mode bits found on disk. The umask belongs to the whole process, so these tests
 * must not share it with threads that create files.
 */
#include "domain/magic_links.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/server_process.hpp"
#include "util/base64.hpp"

namespace orvo {
namespace {

using ::testing::MatchesRegex;

TEST(MagicLinkToken, DigestIsUrlSafeUnpaddedSha256) {
  // SHA-256 test vectors; "abc" covers both URL-safe characters.
  EXPECT_EQ(hash_token("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  EXPECT_EQ(hash_token(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  // The bytes count, trailing white space included.
  EXPECT_NE(hash_token("abc "), hash_token("abc"));
}

// Unpadded, 32 bytes take 43 digits: 256 bits at 6 per digit. The pattern is asserted first so
// that a malformed token stops the test before it is decoded.
TEST(MagicLinkToken, DrawnTokensCarry32FreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = draw_token();
    ASSERT_THAT(token, MatchesRegex("[A-Za-z0-9_-]{43}"));
    EXPECT_EQ(base64url_decode(token).size(), 32u);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(MagicLinkToken, DigestComparison) {
  const std::string digest = hash_token("abc");
  std::string last_differs = digest;
  // Picks a letter that is sure to differ from the current last one.
  last_differs.back() = last_differs.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string other;
    bool equal;
  };
  const std::vector<Case> cases{
      {digest, true},        {"x" + digest.substr(1), false},
      {last_differs, false}, {digest.substr(0, 42), false},  // a prefix is not a match
      {digest + "A", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    EXPECT_EQ(digests_equal(digest, c.other), c.equal);
    // Swapping the arguments puts the shorter string on either side.
    EXPECT_EQ(digests_equal(c.other, digest), c.equal);
  }
  EXPECT_TRUE(digests_equal("", ""));
}

// Uses lstat so that a symbolic link reports its own mode, not its target's. A missing path gives
// 0, which equals none of the expected modes.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::string content_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Outbox : public ::testing::Test {
 protected:
  // A permissive umask must not loosen the modes.
  Outbox() : old_umask_(::umask(0)) {}
  ~Outbox() override { ::umask(old_umask_); }

  // Declaration order matters: data_ is built from dir_ and file_ from data_. The umask is cleared
  // last, after the directory exists.
  test::TempDir dir_;
  std::filesystem::path data_ = dir_.path();
  std::filesystem::path file_ = magic_link_outbox(data_);
  mode_t old_umask_;
};

TEST_F(Outbox, CreatesPrivatePathsAndAppendsWholeLines) {
  append_to_outbox(data_, R"({"token":"a"})");
  append_to_outbox(data_, R"({"token":"b"})");
  EXPECT_EQ(file_, data_ / "outbox" / "magic-links.jsonl");
  EXPECT_EQ(content_of(file_), "{\"token\":\"a\"}\n{\"token\":\"b\"}\n");
  EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file_), 0600u);
}

// The modes are set explicitly, since appending must correct paths it did not create, and keep
// their content.
TEST_F(Outbox, TightensModesOfExistingPaths) {
  std::filesystem::create_directories(file_.parent_path());
  std::ofstream(file_) << "kept\n";
  ::chmod(file_.parent_path().c_str(), 0755);
  ::chmod(file_.c_str(), 0644);
  append_to_outbox(data_, "new");
  EXPECT_EQ(content_of(file_), "kept\nnew\n");
  EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file_), 0600u);
}

// Opening a FIFO for writing normally blocks until a reader comes, so that case also shows that
// the append fails instead of hanging.
TEST_F(Outbox, RefusesWhatIsNotAPlainDirectoryAndFile) {
  const auto target = data_ / "target";
  std::ofstream(target) << "untouched";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases{
      {"outbox is a file", [&] { std::ofstream(file_.parent_path()) << "x"; }},
      {"outbox is a symbolic link",
       [&] {
         std::filesystem::create_directories(data_ / "real");
         std::filesystem::create_directory_symlink(data_ / "real", file_.parent_path());
       }},
      {"file is a symbolic link",
       [&] {
         std::filesystem::create_directories(file_.parent_path());
         std::filesystem::create_symlink(target, file_);
       }},
      {"file is a FIFO",
       [&] {
         std::filesystem::create_directories(file_.parent_path());
         ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted. For a symbolic link this removes the link and not
    // what it points to.
    std::filesystem::remove_all(file_.parent_path());
    c.plant();
    EXPECT_THROW(append_to_outbox(data_, "line"), std::system_error);
  }
  EXPECT_EQ(content_of(target), "untouched");
  // With the umask cleared the target was created as 0666; a mode change made through the link
  // would show here.
  EXPECT_EQ(mode_of(target), 0666u);
}

}  // namespace
}  // namespace orvo
