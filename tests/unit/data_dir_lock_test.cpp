// The data directory's lock: one holder at a time, the holder named to the one turned away, and
// free again once the holder lets go.

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "server_process.hpp"
#include "util/data_dir_lock.hpp"

namespace orvo {
namespace {

using test::TempDir;

TEST(DataDirLock, SecondHolderIsTurnedAwayNamingTheFirstUntilItLetsGo) {
  const TempDir dir;
  {
    const DataDirLock first(dir.path());
    struct stat info {};
    ASSERT_EQ(::stat(first.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // flock locks belong to an open file, so a second one in this process conflicts as a
    // second process would.
    try {
      const DataDirLock second(dir.path());
      ADD_FAILURE() << "a second holder took the lock";
    } catch (const DataDirInUse& e) {
      EXPECT_EQ(e.holder(), ::getpid());
      EXPECT_EQ(std::string(e.what()), "the data directory " + dir.path().string() +
                                           " is in use by process " + std::to_string(::getpid()));
    }
  }
  EXPECT_NO_THROW(const DataDirLock again(dir.path()));
}

TEST(DataDirLock, HolderThatWroteNoProcessIdIsStillRefused) {
  const TempDir dir;
  const auto file = dir.path() / kDataDirLockFile;
  std::ofstream(file) << "not a number\n";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  try {
    const DataDirLock lock(dir.path());
    ADD_FAILURE() << "took a lock another holder has";
  } catch (const DataDirInUse& e) {
    EXPECT_FALSE(e.holder());
    EXPECT_EQ(std::string(e.what()),
              "the data directory " + dir.path().string() + " is in use by another process");
  }
  ::close(fd);
}

}  // namespace
}  // namespace orvo
