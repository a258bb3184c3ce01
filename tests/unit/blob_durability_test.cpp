// What reaches the disk, and in which order, when an upload or a document save commits, fails
// or is cut short by a crash. The store's file calls and the writer's commits go into one log;
// SQLite's commit hook records each commit and can turn it into a rollback, which leaves the file
// as a process killed just before that commit would.

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/document_bodies.hpp"
#include "unit/recording_file_layer.hpp"
#include "unit/writer_connection.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BlobDurability : public test::WriterConnectionTest {
 protected:
  void SetUp() override {
    WriterConnectionTest::SetUp();
    // As build_backend leaves it.
    fs::create_directories(files());
    state_.storage = std::make_unique<LocalBackend>(files(), files_);
    grant(1, "workspace_admin");
    sqlite3_commit_hook(writer_, &BlobDurability::on_commit, this);
  }
  void TearDown() override { sqlite3_commit_hook(writer_, nullptr, nullptr); }

  // Entries made while the writer holds a transaction open are marked as in the unit. Only for
  // tests that call from one thread: the flag is the writer's own.
  void mark_units() {
    files_->mark_when([this] { return sqlite3_get_autocommit(writer_) == 0; });
  }

  // Every file and directory below `dir`, relative to the store's root.
  std::vector<std::string> tree(const std::string& dir) const {
    std::vector<std::string> entries;
    if (!fs::exists(files() / dir)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(files() / dir)) {
      entries.push_back(fs::relative(entry.path(), files()).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  json document(int id) {
    json got = call("document.get", {{"id", id}, {"include_content", true}});
    return {got["title"], got["content"]};
  }

  std::shared_ptr<test::RecordingFileLayer> files_ =
      std::make_shared<test::RecordingFileLayer>(files());
  bool veto_commits_ = false;

 private:
  static int on_commit(void* self) {
    auto* test = static_cast<BlobDurability*>(self);
    test->files_->note(test->veto_commits_ ? "commit vetoed" : "commit");
    return test->veto_commits_ ? 1 : 0;
  }
};

TEST_F(BlobDurability, UploadFlushesItsBlobBeforeTheUnitAndItsDirectoriesBeforeTheCommit) {
  mark_units();
  const json record = call("attachment.upload", {{"filename", "a.txt"}, {"data", "aGVsbG8="}});
  ASSERT_EQ(record["storage_path"], "attachments/0/1/a.txt");
  EXPECT_THAT(
      files_->entries(),
      ElementsAre("mkdir .staging", "sync .", "write .staging/.replace-*",
                  "sync .staging/.replace-*", "mkdir attachments (in unit)", "sync . (in unit)",
                  "mkdir attachments/0 (in unit)", "sync attachments (in unit)",
                  "mkdir attachments/0/1 (in unit)", "sync attachments/0 (in unit)",
                  "rename .staging/.replace-* -> attachments/0/1/a.txt (in unit)",
                  "sync attachments/0/1 (in unit)", "commit"));
  EXPECT_EQ(test::read_file(files() / "attachments/0/1/a.txt"), "hello");
  EXPECT_THAT(tree(".staging"), IsEmpty());
}

TEST_F(BlobDurability, UploadWhoseRowDoesNotCommitLeavesNeitherBlobNorItsDirectory) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases{
      {"the commit fails", [&] { veto_commits_ = true; }},
      {"the rename into place fails", [&] { files_->fail("rename", ".staging/.replace-*", EIO); }},
      {"the staged blob cannot be flushed",
       [&] { files_->fail("sync", ".staging/.replace-*", EIO); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(error_of("attachment.upload", {{"filename", "a.txt"}, {"data", "aGVsbG8="}})["code"],
              -32603);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM attachments"), json::parse("[[0]]"));
    EXPECT_THAT(tree("attachments/0"), IsEmpty());
    EXPECT_THAT(tree(".staging"), IsEmpty());
    EXPECT_THAT(tree(".trash"), IsEmpty()) << "a blob no row named needs no trash";
    veto_commits_ = false;
  }
}

TEST_F(BlobDurability, DocumentSaveIsOnDiskBeforeItsUnitAndReplacesTheBodyAfterTheCommit) {
  const int id = call("document.create", {{"workspace_id", 1}, {"title", "t"}})["id"];
  mark_units();
  files_->clear();
  const std::string body = "documents/1/" + std::to_string(id) + ".md";
  call("document.update", {{"id", id}, {"content", "new body"}});
  EXPECT_THAT(
      files_->entries(),
      ElementsAre("write documents/1/.replace-*", "sync documents/1/.replace-*",
                  "rename documents/1/.replace-* -> " + body + ".save-*", "sync documents/1",
                  "commit", "rename " + body + ".save-* -> " + body, "sync documents/1"));
  EXPECT_EQ(test::read_file(files() / body), "new body");
  EXPECT_THAT(tree("documents/1"), ElementsAre(body));
}

TEST_F(BlobDurability, DocumentReadsShowOneSaveWhereverACrashCutsIt) {
  const int id = call("document.create",
                      {{"workspace_id", 1}, {"title", "old"}, {"content", "old body"}})["id"];
  const std::string body = "documents/1/" + std::to_string(id) + ".md";

  // Killed before the commit: the side file names nothing, the old save stands.
  veto_commits_ = true;
  EXPECT_EQ(
      error_of("document.update", {{"id", id}, {"title", "new"}, {"content", "new body"}})["code"],
      -32603);
  veto_commits_ = false;
  EXPECT_EQ(document(id), json::array({"old", "old body"}));
  EXPECT_THAT(tree("documents/1"), ElementsAre(body));

  // Killed after the commit, before the side file replaced the body: readers take the side file.
  files_->fail("rename", body + ".save-*", EIO);
  call("document.update", {{"id", id}, {"title", "new"}, {"content", "new body"}});
  EXPECT_EQ(test::read_file(files() / body), "old body");
  EXPECT_EQ(document(id), json::array({"new", "new body"}));
  // A later save without a body keeps naming the body it goes with.
  call("document.update", {{"id", id}, {"title", "newer"}});
  EXPECT_EQ(document(id), json::array({"newer", "new body"}));

  // The next start settles the leftover.
  state_.storage = std::make_unique<LocalBackend>(files());
  document_bodies::settle_all(*state_.db, *state_.storage);
  EXPECT_EQ(test::read_file(files() / body), "new body");
  EXPECT_THAT(tree("documents/1"), ElementsAre(body));
  EXPECT_EQ(document(id), json::array({"newer", "new body"}));
}

TEST_F(BlobDurability, TheLastSaveCommittedWinsForTitleAndBodyWhateverOrderTheyFinishIn) {
  const int id = call("document.create", {{"workspace_id", 1}, {"title", "t"}})["id"];
  const std::string body = "documents/1/" + std::to_string(id) + ".md";
  // The first save stops right after its commit, before its body replaces the old one; the
  // second one commits meanwhile, and only then does the first go on.
  files_->hold_rename_onto(body);
  std::thread first([&] {
    call("document.update", {{"id", id}, {"title", "A"}, {"content", "body A"}});
  });
  files_->wait_until_held();
  std::thread second([&] {
    call("document.update", {{"id", id}, {"title", "B"}, {"content", "body B"}});
  });
  files_->wait_for("commit", 3);  // the creation's and both saves'
  files_->release();
  first.join();
  second.join();
  EXPECT_EQ(document(id), json::array({"B", "body B"}));
  EXPECT_EQ(test::read_file(files() / body), "body B");
  EXPECT_THAT(tree("documents/1"), ElementsAre(body));
}

TEST_F(BlobDurability, ConcurrentSavesNeverMixTitleAndBody) {
  const int id =
      call("document.create", {{"workspace_id", 1}, {"title", "0"}, {"content", "0"}})["id"];
  constexpr int kWriters = 4;
  constexpr int kSaves = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i) {
        const std::string save = std::to_string(w * kSaves + i);
        call("document.update", {{"id", id}, {"title", save}, {"content", save}});
      }
    });
  }
  // Reads between the saves see one save's title and body.
  for (int i = 0; i < kSaves; ++i) {
    const json seen = document(id);
    EXPECT_EQ(seen[0], seen[1]);
  }
  for (auto& writer : writers) writer.join();
  const json last = document(id);
  EXPECT_EQ(last[0], last[1]);
  EXPECT_EQ(test::read_file(files() / ("documents/1/" + std::to_string(id) + ".md")), last[1]);
}

}  // namespace
}  // namespace orvo
