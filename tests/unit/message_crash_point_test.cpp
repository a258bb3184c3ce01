// What a crash in the middle of a message change or an upload leaves on disk. SQLite lets a commit
// hook turn a commit into a rollback; vetoing every commit after the first one of a call leaves the
// file exactly as a process killed right after that first commit would.

#include <sqlite3.h>

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// The commit hook must sit on the server's own connection, which the database layer keeps to
// itself; SQLite hands every connection it opens to the registered extensions, this one included.
sqlite3* opened_connection = nullptr;

int remember_connection(sqlite3* connection, char**, const sqlite3_api_routines*) {
  opened_connection = connection;
  return SQLITE_OK;
}

class MessageCrashPointTest : public test::HandlerTest {
 protected:
  std::unique_ptr<db::Db> open_database() override {
    const auto entry = reinterpret_cast<void (*)()>(&remember_connection);
    opened_connection = nullptr;
    sqlite3_auto_extension(entry);
    auto db = HandlerTest::open_database();
    sqlite3_cancel_auto_extension(entry);
    handle_ = opened_connection;
    return db;
  }

  void SetUp() override {
    HandlerTest::SetUp();
    ASSERT_NE(handle_, nullptr);
  }

  // Runs `method` as if the process died right after its first commit.
  void call_then_crash(std::string_view method, json params) {
    int commits = 0;
    sqlite3_commit_hook(
        handle_, [](void* count) { return (*static_cast<int*>(count))++ > 0 ? 1 : 0; }, &commits);
    try {
      call(method, std::move(params));
    } catch (const std::exception&) {
      // A vetoed commit may fail the call; only what reached the file matters here.
    }
    sqlite3_commit_hook(handle_, nullptr, nullptr);
  }

  std::map<std::int64_t, std::string> query_texts(const std::string& sql) {
    std::map<std::int64_t, std::string> texts;
    auto conn = state_.db->lock();
    auto stmt = conn->prepare(sql);
    while (stmt.step()) texts[stmt.int64(0)] = stmt.text(1);
    return texts;
  }

  std::map<std::int64_t, std::string> live_messages() {
    return query_texts(
        "SELECT id, json_extract(data, '$.content') FROM messages "
        "WHERE json_extract(data, '$.deleted_at') IS NULL");
  }

  std::map<std::int64_t, std::string> indexed_messages() {
    return query_texts("SELECT rowid, content FROM messages_fts");
  }

  sqlite3* handle_ = nullptr;
};

TEST_F(MessageCrashPointTest, IndexMatchesLiveMessagesAfterACrashInsideAChange) {
  struct Case {
    const char* method;
    json params;  // `id` is added
  };
  const Case cases[] = {
      {"message.update", {{"content", "edited text"}}},
      {"message.delete", json::object()},
  };
  for (const auto& [method, params] : cases) {
    SCOPED_TRACE(method);
    const json sent = call("message.send", {{"channel_id", 1}, {"content", "first text"}});
    json change = params;
    change["id"] = sent["id"];
    call_then_crash(method, change);
    EXPECT_EQ(indexed_messages(), live_messages());
  }
}

TEST_F(MessageCrashPointTest, UploadLeavesNoRowWithoutItsRecordAfterACrash) {
  call_then_crash("attachment.upload", {{"data", "aGVsbG8="}, {"filename", "a.txt"}});
  const auto rows = query_texts("SELECT id, data FROM attachments");
  ASSERT_EQ(rows.size(), 1u);  // the upload's one commit went through
  EXPECT_EQ(json::parse(rows.begin()->second).value("filename", ""), "a.txt");
}

}  // namespace
}  // namespace orvo
