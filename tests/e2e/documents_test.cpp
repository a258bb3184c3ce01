// Documents and the pending-attachment cleanup over the wire.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

std::filesystem::path files_root(const ServerProcess& server) {
  return server.data_dir() / "files";
}

TEST(Documents, CreateReadUpdateDeleteShare) {
  ServerProcess server(dev_with_fixtures());
  const json created = result(server.call(
      "document.create",
      {{"workspace_id", 1}, {"title", " Runbook "}, {"caller_id", 2}, {"created_by", 4}}));
  const int id = created["id"];
  EXPECT_EQ(created["title"], "Runbook");
  EXPECT_EQ(created["created_by"], 2);
  EXPECT_EQ(created["storage_path"], "documents/1/" + std::to_string(id) + ".md");
  EXPECT_EQ(created["deleted_at"], nullptr);
  EXPECT_TRUE(
      std::filesystem::exists(files_root(server) / created["storage_path"].get<std::string>()));
  EXPECT_EQ(read_file(files_root(server) / created["storage_path"].get<std::string>()), "");

  EXPECT_EQ(
      result(server.call("document.create",
                         {{"workspace_id", 1}, {"title", "x"}, {"created_by", 4}}))["created_by"],
      4);
  EXPECT_EQ(
      result(server.call("document.create", {{"workspace_id", 1}, {"title", "y"}}))["created_by"],
      nullptr);

  const json updated = result(
      server.call("document.update", {{"id", id}, {"content", "# Steps"}, {"caller_id", 2}}));
  EXPECT_EQ(updated["title"], "Runbook");
  EXPECT_FALSE(updated.contains("content"));
  EXPECT_EQ(result(server.call("document.get", {{"id", id}, {"include_content", true}}))["content"],
            "# Steps");
  // A body edited on disk into invalid UTF-8 is still served, with replacement characters.
  std::ofstream(files_root(server) / created["storage_path"].get<std::string>()) << "bad \xff";
  EXPECT_EQ(result(server.call("document.get", {{"id", id}, {"include_content", true}}))["content"],
            "bad \xef\xbf\xbd");
  EXPECT_FALSE(result(server.call("document.get", {{"id", id}, {"include_content", "yes"}}))
                   .contains("content"));
  result(server.call("document.update", {{"id", id}}));

  EXPECT_EQ(result(server.call("document.list", {{"workspace_id", 1}})).size(), 3u);
  EXPECT_EQ(result(server.call("document.delete", {{"id", id}})),
            (json{{"deleted", true}, {"id", id}}));
  EXPECT_EQ(result(server.call("document.list", {{"workspace_id", 1}})).size(), 2u);
  EXPECT_TRUE(result(server.call("document.get", {{"id", id}}))["deleted_at"].is_string());
  EXPECT_EQ(error(server.call("document.get", {{"id", 999}}))["code"], -32603);

  result(server.call("document.share", {{"document_id", id}, {"user_id", 3}, {"role", "viewer"}}));
  EXPECT_EQ(result(server.call("document.share", {{"document_id", id}, {"user_id", 3}})),
            (json{{"document_id", id}, {"role", "editor"}, {"user_id", 3}}));
  auto db = open_db(server.database());
  EXPECT_EQ(query_rows(db, "SELECT user_id, data FROM document_collaborators"),
            json::parse(R"([[3,"{\"document_id\":)" + std::to_string(id) +
                        R"(,\"role\":\"editor\",\"user_id\":3}"]])"));
  EXPECT_EQ(
      query_rows(
          db, "SELECT action, data FROM activity_log WHERE action = 'document.update' ORDER BY id"),
      json::parse(R"([["document.update","{\"changed\":[\"content\"],\"id\":)" +
                  std::to_string(id) + R"(}"],["document.update","{\"changed\":[],\"id\":)" +
                  std::to_string(id) + R"(}"]])"));
}

TEST(Documents, MembershipAndRightsInProxyMode) {
  TempDir dir;
  { ServerProcess seed(dev_with_fixtures(), &dir); }
  ServerProcess server(proxy_mode(), &dir);
  const Headers bob{{"X-Orvo-User", "bob@orvo.test"}};
  EXPECT_EQ(error(server.call("document.create", {{"workspace_id", 3}, {"title", "t"}}, bob)),
            (json{{"code", -32002}, {"message", "Not a member of workspace 3"}}));
  const json created = result(server.call(
      "document.create", {{"workspace_id", 1}, {"title", "t"}, {"content", "body"}}, bob));
  EXPECT_EQ(error(server.call("document.update", {{"id", created["id"]}, {"title", "u"}},
                              bob))["message"],
            "caller '2' lacks permission for 'document.update'");
  EXPECT_EQ(error(server.call("document.share",
                              {{"document_id", created["id"]}, {"user_id", 3}, {"role", "Editor"}},
                              bob))["message"],
            "field `role`: must be \"viewer\" or \"editor\", got \"Editor\"");
}

TEST(Documents, FailedBodyWriteLeavesNoDocument) {
  ServerProcess server(dev_with_fixtures());
  // A file where the workspace's directory should be makes the body write fail.
  std::filesystem::create_directories(files_root(server) / "documents");
  { std::ofstream blocker(files_root(server) / "documents" / "1"); }
  EXPECT_EQ(error(server.call("document.create", {{"workspace_id", 1}, {"title", "t"}}))["code"],
            -32603);
  auto db = open_db(server.database());
  EXPECT_EQ(query_rows(db, "SELECT COUNT(*) FROM documents"), json::parse("[[0]]"));
}

class Cleanup : public ::testing::Test {
 protected:
  Cleanup() : server_(dev_with_fixtures()) {}
  // A pending (or claimed) row created `age` seconds ago, with a blob unless told otherwise.
  void pending(int id, int age, bool with_blob = true, const char* message_id = "NULL") {
    const std::string path = "attachments/0/" + std::to_string(id) + "/f.txt";
    if (with_blob) {
      std::filesystem::create_directories(files_root(server_) /
                                          ("attachments/0/" + std::to_string(id)));
      std::ofstream(files_root(server_) / path) << "x";
    }
    auto db = open_db(server_.database());
    const std::string data =
        with_blob ? "json_object('id', " + std::to_string(id) + ", 'storage_path', '" + path + "')"
                  : "'{}'";
    db.exec("INSERT INTO attachments (id, message_id, data, created_at) VALUES (" +
            std::to_string(id) + ", " + message_id + ", " + data + ", datetime('now', '-" +
            std::to_string(age) + " seconds'))");
  }
  json rows(const std::string& sql) {
    auto db = open_db(server_.database());
    return query_rows(db, sql);
  }

  ServerProcess server_;
};

TEST_F(Cleanup, RemovesOldPendingUploadsOnly) {
  pending(1, 90000);
  pending(2, 10);
  pending(3, 90000, false);
  pending(4, 90000, true, "7");
  pending(5, 90000);
  std::filesystem::remove(files_root(server_) / "attachments/0/5/f.txt");  // removed by hand
  EXPECT_EQ(result(server_.call("attachment.cleanup_pending", json::object())),
            (json{{"deleted_rows", 3}, {"files_removed", 2}, {"older_than_secs", 86400}}));
  EXPECT_EQ(rows("SELECT id FROM attachments ORDER BY id"), json::parse("[[2],[4]]"));
  EXPECT_FALSE(std::filesystem::exists(files_root(server_) / "attachments/0/1/f.txt"));
  EXPECT_TRUE(std::filesystem::exists(files_root(server_) / "attachments/0/4/f.txt"));
  EXPECT_EQ(
      rows("SELECT data FROM activity_log WHERE action = 'attachment.cleanup_pending'"),
      json::parse(R"([["{\"deleted_rows\":3,\"files_removed\":2,\"older_than_secs\":86400}"]])"));
}

TEST_F(Cleanup, AgeLimitReadings) {
  pending(1, 100);
  for (const json& odd : {json(-5), json(1.5), json("60")}) {
    EXPECT_EQ(result(server_.call("attachment.cleanup_pending",
                                  {{"older_than_secs", odd}}))["older_than_secs"],
              86400);
  }
  EXPECT_EQ(result(server_.call("attachment.cleanup_pending",
                                {{"older_than_secs", 18446744073709551615ULL}})),
            (json{{"deleted_rows", 0},
                  {"files_removed", 0},
                  {"older_than_secs", 18446744073709551615ULL}}));
  EXPECT_EQ(
      result(server_.call("attachment.cleanup_pending", {{"older_than_secs", 0}}))["deleted_rows"],
      1);
}

TEST_F(Cleanup, StorageFailureKeepsTheRowForTheNextRun) {
  pending(1, 90000);
  // A directory in place of the blob cannot be removed as a file.
  std::filesystem::remove(files_root(server_) / "attachments/0/1/f.txt");
  std::filesystem::create_directories(files_root(server_) / "attachments/0/1/f.txt/inner");
  EXPECT_EQ(result(server_.call("attachment.cleanup_pending", json::object()))["deleted_rows"], 0);
  EXPECT_TRUE(server_.wait_for_log(
      "cleanup: storage delete failed; skipping DB row for retry on next tick"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM attachments"), json::parse("[[1]]"));
  std::filesystem::remove_all(files_root(server_) / "attachments/0/1/f.txt");
  EXPECT_EQ(result(server_.call("attachment.cleanup_pending", json::object()))["deleted_rows"], 1);
}

TEST(CleanupRights, OnlyAdministrators) {
  TempDir dir;
  { ServerProcess seed(dev_with_fixtures(), &dir); }
  ServerProcess server(proxy_mode(), &dir);
  EXPECT_EQ(error(server.call("attachment.cleanup_pending", json::object(),
                              {{"X-Orvo-User", "bob@orvo.test"}})),
            (json{{"code", -32002},
                  {"message", "caller '2' lacks permission for 'attachment.cleanup_pending'"}}));
}

}  // namespace
}  // namespace orvo::test
