// What a crash in the middle of a message change or an upload leaves on disk. SQLite lets a commit
// hook turn a commit into a rollback; vetoing every commit after the first one of a call leaves the
// file exactly as a process killed right after that first commit would.

#include <sqlite3.h>

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/writer_connection.hpp"

namespace orvo {
namespace {

using nlohmann::json;

class MessageCrashPointTest : public test::WriterConnectionTest {
 protected:
  // Runs `method` as if the process died right after its first commit.
  void call_then_crash(std::string_view method, json params) {
    int commits = 0;
    sqlite3_commit_hook(
        writer_, [](void* count) { return (*static_cast<int*>(count))++ > 0 ? 1 : 0; }, &commits);
    try {
      call(method, std::move(params));
    } catch (const std::exception&) {
      // A vetoed commit may fail the call; only what reached the file matters here.
    }
    sqlite3_commit_hook(writer_, nullptr, nullptr);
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
