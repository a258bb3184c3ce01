/*
 * Exercises the local blob store against real files in a temporary directory. A put writes a
 * hidden copy and renames it over the target, a remove moves the blob to a trash under the root,
 * and a purge later drops what has lain there long enough. Before these steps a path is resolved
 * through symlinks and refused if it leaves the root. The tests look at the disk directly as well
 * as through the store, so that leftovers, links and changes outside the root show up.
 */
#include "blobs/storage.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "blobs/trash.hpp"
#include "e2e/support/server_process.hpp"
#include "unit/recording_file_layer.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A storage root next to an "outside" directory holding a secret, all in one temporary
// directory, so escapes can be aimed at something real.
class LocalStore : public ::testing::Test {
 protected:
  // The store is constructed before the root directory exists, so its constructor must not require
  // one; the directories are made in the body.
  LocalStore() : root_(dir_.path() / "root"), outside_(dir_.path() / "outside"), store_(root_) {
    fs::create_directories(root_);
    fs::create_directories(outside_);
    write(outside_ / "secret", "secret");
  }

  // The stream is a temporary, so the file is closed by the end of the statement and can be read
  // right after.
  static void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // Every file and directory under the temporary directory, to show nothing was created.
  std::vector<std::string> tree() const {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      entries.push_back(fs::relative(entry.path(), dir_.path()).string());
    }
    // Directory iteration has no defined order, so two listings can be compared only once sorted.
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  // The error text `operation` throws, or "(succeeded)".
  static std::string failure(const std::function<void()>& operation) {
    // Only StorageError is turned into text. Another exception type passes through and fails the
    // test, which keeps the store to its one error type.
    try {
      operation();
    } catch (const StorageError& e) {
      return e.what();
    }
    return "(succeeded)";
  }

  // The message names the root with its symlinks resolved, hence canonical, which needs the root
  // to exist. The path is inserted as it stands, so this helper does not fit paths with quotes,
  // backslashes or control characters, which the store escapes.
  std::string traversal(const std::string& path) const {
    return "Path traversal detected: \"" + path + "\" escapes \"" + fs::canonical(root_).string() +
           "\"";
  }

  // Members are initialized in this order, so the directory has to come before the paths derived
  // from it and the store after its root. It is also destroyed last.
  test::TempDir dir_;
  fs::path root_;
  fs::path outside_;
  LocalBackend store_;
};

TEST_F(LocalStore, PutCreatesParentsAndTruncatesGetReadsBack) {
  // The explicit length keeps the zero byte and what follows it; without it the string would end
  // after "%PDF" and the test would not cover binary content.
  store_.put("attachments/3/17/report.pdf", std::string("%PDF\0binary", 11));
  EXPECT_TRUE(fs::is_directory(root_ / "attachments/3/17"));
  EXPECT_EQ(store_.get("attachments/3/17/report.pdf"), std::string("%PDF\0binary", 11));

  // Shorter than the first blob, so a tail left over from the old content would show.
  store_.put("attachments/3/17/report.pdf", "short");
  EXPECT_EQ(store_.get("attachments/3/17/report.pdf"), "short");
  EXPECT_TRUE(store_.exists("attachments/3/17/report.pdf"));

  store_.mkdir("documents/1");
  EXPECT_TRUE(fs::is_directory(root_ / "documents/1"));
}

TEST_F(LocalStore, MissingBlobsReadAsSystemErrorsAndDeleteAsSuccess) {
  EXPECT_EQ(failure([&] { store_.get("attachments/0/1/none"); }),
            "No such file or directory (os error 2)");
  // Deleting what is already gone succeeds, so a delete can be repeated, while reading it is an
  // error.
  EXPECT_EQ(failure([&] { store_.remove("attachments/0/1/none"); }), "(succeeded)");
  EXPECT_FALSE(store_.exists("attachments/0/1/none"));

  store_.put("a/b", "x");
  store_.remove("a/b");
  EXPECT_FALSE(fs::exists(root_ / "a/b"));
  EXPECT_FALSE(store_.exists("a/b"));
  // A directory is not a blob: removing it fails with the system's reason.
  EXPECT_THAT(failure([&] { store_.remove("a"); }), HasSubstr("os error"));
}

TEST_F(LocalStore, PutReplacesTheWholeFileSoLinksToTheOldOneKeepItsBytes) {
  store_.put("documents/1/2.md", "first body");
  fs::permissions(root_ / "documents/1/2.md", static_cast<fs::perms>(0640));
  // As a backup's hard link holds it.
  fs::create_hard_link(root_ / "documents/1/2.md", dir_.path() / "backup.md");

  // The hard link shares the old file's inode, so writing in place would change the backup too. A
  // rename leaves that inode alone but brings a new file, which is why the mode 0640 has to be
  // carried over.
  store_.put("documents/1/2.md", "second");
  EXPECT_EQ(test::read_file(dir_.path() / "backup.md"), "first body");
  EXPECT_EQ(store_.get("documents/1/2.md"), "second");
  EXPECT_EQ(fs::status(root_ / "documents/1/2.md").permissions(), static_cast<fs::perms>(0640));
  // One entry means the temporary copy is gone from the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "documents/1"), fs::directory_iterator()),
            1);
}

TEST_F(LocalStore, OpenedBlobsAreReadInPartsAsTheyWereWhenOpened) {
  std::string bytes(100'000, '\0');
  // The pattern repeats after 256 bytes and 60,000 is not a multiple of that, so a second read
  // that wrongly started over would begin with byte 0 instead of 160.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  store_.put("attachments/0/1/big", bytes);

  const auto reader = store_.open("attachments/0/1/big");
  EXPECT_EQ(reader->remaining(), bytes.size());
  EXPECT_EQ(reader->read(60'000), bytes.substr(0, 60'000));
  // Replaced and then deleted meanwhile: the opened file is still the one read.
  store_.put("attachments/0/1/big", "new");
  store_.remove("attachments/0/1/big");
  EXPECT_EQ(reader->remaining(), 40'000u);
  // Asks for 60,000 with 40,000 left: a read is cut to what remains, and at the end it returns an
  // empty string instead of failing.
  EXPECT_EQ(reader->read(60'000), bytes.substr(60'000));
  EXPECT_EQ(reader->remaining(), 0u);
  EXPECT_EQ(reader->read(10), "");

  store_.put("empty", "");
  EXPECT_EQ(store_.open("empty")->remaining(), 0u);
  EXPECT_EQ(failure([&] { store_.open("attachments/0/2/none"); }),
            "No such file or directory (os error 2)");
  EXPECT_EQ(failure([&] { store_.open("../outside/secret"); }), traversal("../outside/secret"));
  store_.mkdir("dir");
  // Opening and reading are in one operation because the test does not fix which of the two
  // refuses a directory.
  EXPECT_THAT(failure([&] { store_.open("dir")->read(10); }), HasSubstr("os error"));
}

TEST_F(LocalStore, ABlobCutShortUnderAnOpenReaderFailsInsteadOfEndingEarly) {
  store_.put("a/b", "0123456789");
  const auto reader = store_.open("a/b");
  EXPECT_EQ(reader->read(4), "0123");
  // The reader noted 10 bytes when it opened and has handed out 4. With the file cut to 6, two of
  // the six bytes still owed exist, and returning just those would pass a damaged blob off as
  // complete.
  fs::resize_file(root_ / "a/b", 6);
  EXPECT_EQ(failure([&] { reader->read(10); }), "blob ended before its size");
}

TEST_F(LocalStore, PutIsOnDiskWithEveryDirectoryItChangedWhenItReturns) {
  const auto files = std::make_shared<test::RecordingFileLayer>(root_);
  LocalBackend store(root_, files);
  store.put("documents/1/2.md", "first body");
  store.put("documents/1/2.md", "second");
  // The order is what survives a crash. A new directory is followed by a sync of its parent, the
  // copy is synced before the rename so that the final name does not point at unwritten data, and
  // the directory is synced after it so that the rename itself lasts. The second put finds its
  // directories in place and makes none.
  EXPECT_THAT(files->entries(),
              ElementsAre("mkdir documents", "sync .", "mkdir documents/1", "sync documents",
                          "write documents/1/.replace-*", "sync documents/1/.replace-*",
                          "rename documents/1/.replace-* -> documents/1/2.md", "sync documents/1",
                          "write documents/1/.replace-*", "sync documents/1/.replace-*",
                          "rename documents/1/.replace-* -> documents/1/2.md", "sync documents/1"));
  EXPECT_EQ(store.get("documents/1/2.md"), "second");

  // A file that cannot be flushed is not put, and its copy does not stay.
  files->fail("sync", "documents/1/.replace-*", EIO);
  // The sync fails before the rename, so the old blob is still under its name.
  EXPECT_EQ(failure([&] { store.put("documents/1/2.md", "third"); }),
            "Input/output error (os error 5)");
  EXPECT_EQ(store.get("documents/1/2.md"), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "documents/1"), fs::directory_iterator()),
            1);
}

TEST_F(LocalStore, RemovedBlobsWaitInTheTrashStampedWithTheirDeletion) {
  const std::string path = "attachments/0/7/a.txt";
  store_.put(path, "first");
  fs::last_write_time(root_ / path, fs::file_time_type::clock::now() - std::chrono::hours(5));
  store_.remove(path);
  EXPECT_FALSE(store_.exists(path));
  EXPECT_EQ(failure([&] { store_.get(path); }), "No such file or directory (os error 2)");
  const fs::path trashed = trash_path(root_, path);
  EXPECT_EQ(trashed, root_ / ".trash" / path);
  EXPECT_EQ(test::read_file(trashed), "first");
  // The blob was last written five hours ago, so a recent time shows that remove stamps it. With
  // the old time kept, a purge with a grace of one hour would drop it at once.
  EXPECT_GT(fs::last_write_time(trashed),
            fs::file_time_type::clock::now() - std::chrono::minutes(1));

  // The same path deleted again: the trash keeps the later blob.
  store_.put(path, "second");
  store_.remove(path);
  EXPECT_EQ(test::read_file(trashed), "second");
  // The trash checks against its own directory: this path would still lie inside the storage root,
  // yet it is refused.
  EXPECT_EQ(failure([&] { trash_path(root_, "../escape"); }),
            "Path traversal detected: \"../escape\" escapes \"" +
                fs::canonical(root_ / ".trash").string() + "\"");
}

TEST_F(LocalStore, PurgeDropsWhatLayLongerThanTheGraceAndNothingWhileABackupHoldsTheTrash) {
  EXPECT_EQ(store_.purge_deleted(std::chrono::hours(1)), 0u);  // no trash yet
  EXPECT_FALSE(fs::exists(root_ / ".trash"));
  // Puts a blob in the trash as if deleted 61 minutes ago, just past the one-hour grace. The time
  // is set after the remove, which would otherwise overwrite it.
  const auto trash_old = [&](const std::string& path) {
    store_.put(path, "bytes");
    store_.remove(path);
    fs::last_write_time(trash_path(root_, path),
                        fs::file_time_type::clock::now() - std::chrono::minutes(61));
    return trash_path(root_, path);
  };
  const fs::path first = trash_old("attachments/0/1/first.txt");
  store_.put("attachments/0/2/new.txt", "new");
  store_.remove("attachments/0/2/new.txt");
  // Counts the purged blobs: the backdated one goes and the one removed just now stays.
  EXPECT_EQ(store_.purge_deleted(std::chrono::hours(1)), 1u);
  EXPECT_FALSE(fs::exists(first.parent_path()));  // emptied directories go too
  EXPECT_TRUE(fs::exists(trash_path(root_, "attachments/0/2/new.txt")));

  const fs::path second = trash_old("attachments/0/3/second.txt");
  {
    const TrashHold one(root_);
    const TrashHold other(root_);  // backups may overlap
    // Nullopt says the purge was held off, in contrast to 0, which says it ran and found nothing.
    EXPECT_EQ(store_.purge_deleted(std::chrono::hours(1)), std::nullopt);
    EXPECT_TRUE(fs::exists(second));
  }
  // Both holds ended with the scope, so the purge runs again. It takes the second blob, and the
  // zero grace below takes the recent one.
  EXPECT_EQ(store_.purge_deleted(std::chrono::hours(1)), 1u);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(store_.purge_deleted(std::chrono::seconds(0)), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / ".trash"), fs::directory_iterator()), 1)
      << "only the lock file is left";
}

TEST_F(LocalStore, EscapingPathsAreRefusedBeforeAnythingIsTouched) {
  const std::string absolute = (outside_ / "new").string();
  // Covers a plain step up, one hidden behind an ordinary name, one through directories that do
  // not exist, an absolute path and the parent itself.
  const std::vector<std::string> paths{
      "../outside.txt",
      "attachments/../../x",
      "missing/deeper/../../../outside/new",
      absolute,
      "..",
  };
  // Taken before the attempts, so a parent directory created ahead of the check would show up as a
  // difference.
  const auto before = tree();
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const std::string refused = traversal(path);
    EXPECT_EQ(failure([&] { store_.put(path, "x"); }), refused);
    EXPECT_EQ(failure([&] { store_.get(path); }), refused);
    EXPECT_EQ(failure([&] { store_.remove(path); }), refused);
    // Even a mere query throws, so a caller cannot take an escaping path for an absent blob.
    EXPECT_EQ(failure([&] { store_.exists(path); }), refused);
    EXPECT_EQ(failure([&] { store_.mkdir(path); }), refused);
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(LocalStore, TraversalMessageEscapesQuotesAndControlCharacters) {
  // Spelled out in full because the expected text has the quote, backslash, newline and escape
  // character in escaped form, keeping the message on one line.
  EXPECT_EQ(failure([&] { store_.get("../a\"b\\c\n\x1b"); }),
            "Path traversal detected: \"../a\\\"b\\\\c\\n\\u{1b}\" escapes \"" +
                fs::canonical(root_).string() + "\"");
  // The system would read this path as just "a", ending at the zero byte, so it is refused for
  // that byte and not judged as a path.
  EXPECT_THAT(failure([&] { store_.put(std::string("a\0/../../x", 10), "x"); }),
              StartsWith("Path contains a NUL byte"));
}

TEST_F(LocalStore, SymlinksInsideTheRootAreJudgedByTheirTarget) {
  fs::create_directory_symlink(outside_, root_ / "out_dir");
  fs::create_symlink(outside_ / "secret", root_ / "out_file");
  fs::create_symlink(outside_ / "not_yet", root_ / "dangling");
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");

  for (const std::string path : {"out_dir/secret", "out_file"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(failure([&] { store_.get(path); }), traversal(path));
    EXPECT_EQ(failure([&] { store_.put(path, "overwritten"); }), traversal(path));
    EXPECT_EQ(failure([&] { store_.remove(path); }), traversal(path));
  }
  // The link is the parent here, so creating the parents first would already make a directory
  // outside.
  EXPECT_EQ(failure([&] { store_.put("out_dir/new/file", "x"); }), traversal("out_dir/new/file"));
  // A step back from a directory that does not exist yet does not hide where the link points.
  EXPECT_EQ(failure([&] { store_.get("missing/../out_file"); }), traversal("missing/../out_file"));
  // A link whose target cannot be resolved cannot be judged, so it is not followed.
  EXPECT_EQ(failure([&] { store_.put("dangling", "x"); }),
            "No such file or directory (os error 2)");

  EXPECT_EQ(test::read_file(outside_ / "secret"), "secret");
  // Remove was refused too, so the link itself must still be there.
  EXPECT_TRUE(fs::is_symlink(root_ / "out_file"));
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  EXPECT_FALSE(fs::exists(outside_ / "not_yet"));

  // A link that stays inside is followed.
  store_.put("alias/x", "inside");
  EXPECT_EQ(test::read_file(root_ / "real/x"), "inside");
}

TEST_F(LocalStore, StepsBackOutOfNewDirectoriesFollowTheLinksTheyMeet) {
  fs::create_directories(root_ / "sub/deeper");
  fs::create_directory_symlink("sub/deeper", root_ / "in_link");
  // The system takes "in_link/.." to "sub", not to the root, so two steps back stay inside; a
  // purely lexical reading would put the file beside the root.
  store_.put("new/../in_link/../../x", "inside");
  EXPECT_EQ(test::read_file(root_ / "x"), "inside");
  EXPECT_EQ(store_.get("new/../in_link/../../x"), "inside");

  // One step back more than the path above: from "sub/deeper" the three steps lead to "sub", the
  // root and then its parent.
  const std::string beside = "new/../in_link/../../../x";
  EXPECT_EQ(failure([&] { store_.put(beside, "x"); }), traversal(beside));
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
}

TEST_F(LocalStore, RootReachedThroughASymlinkAcceptsNewNestedPaths) {
  fs::create_directory_symlink(root_, dir_.path() / "linked_root");
  LocalBackend linked(dir_.path() / "linked_root");
  linked.put("attachments/0/1/a.txt", "via link");
  EXPECT_EQ(test::read_file(root_ / "attachments/0/1/a.txt"), "via link");
  EXPECT_EQ(linked.get("attachments/0/1/a.txt"), "via link");
  // The full path keeps the root as it was given, with the link unresolved.
  EXPECT_EQ(LocalBackend::full_path(dir_.path() / "linked_root", "a/b"),
            dir_.path() / "linked_root" / "a/b");
}

TEST(BuildBackend, CreatesTheRootUnderHomeAndFailsWhenAFileIsInTheWay) {
  test::TempDir home;
  const fs::path root = home.path() / "orvo/var/data/orvo_roduzoriri/files";
  const auto store = build_backend(home.path());
  EXPECT_TRUE(fs::is_directory(root));
  store->put("x", "y");
  EXPECT_EQ(test::read_file(root / "x"), "y");

  // What a killed run staged names no row.
  store->stage("never placed");
  EXPECT_FALSE(fs::is_empty(root / ".staging"));
  // Building a backend clears the staging area under that home, so it must not happen while
  // another one still has staged blobs to place.
  build_backend(home.path());
  EXPECT_FALSE(fs::exists(root / ".staging"));

  test::TempDir blocked;
  fs::create_directories(blocked.path() / "orvo/var/data/orvo_roduzoriri");
  std::ofstream(blocked.path() / "orvo/var/data/orvo_roduzoriri/files") << "not a directory";
  EXPECT_THROW(build_backend(blocked.path()), StorageError);
}

}  // namespace
}  // namespace orvo
