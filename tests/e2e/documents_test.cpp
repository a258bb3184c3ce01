// Documents and the pending-attachment cleanup over the wire: what only development mode or the
// server's log shows.

#include <filesystem>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

std::filesystem::path files_root(const ServerProcess& server) {
  return server.data_dir() / "files";
}

// Development mode only: a call may come without a caller, and then the parameter names the
// creator, or nobody.
TEST(Documents, WithoutACallerTheParameterNamesTheCreator) {
  ServerProcess server(dev_with_fixtures());
  EXPECT_EQ(
      result(server.call("document.create",
                         {{"workspace_id", 1}, {"title", "x"}, {"created_by", 4}}))["created_by"],
      4);
  EXPECT_EQ(
      result(server.call("document.create", {{"workspace_id", 1}, {"title", "y"}}))["created_by"],
      nullptr);
}

// The warning is the operator's only sign of a blob that could not be removed.
TEST(Cleanup, StorageFailureIsLoggedAndKeepsTheRowForTheNextRun) {
  ServerProcess server(dev_with_fixtures());
  // A directory in place of the blob cannot be removed as a file.
  const auto blob = files_root(server) / "attachments/0/1/f.txt";
  std::filesystem::create_directories(blob / "inner");
  exec_sql(server,
           "INSERT INTO attachments (id, message_id, data, created_at) VALUES (1, NULL, "
           "json_object('id', 1, 'storage_path', 'attachments/0/1/f.txt'), "
           "datetime('now', '-90000 seconds'))");
  EXPECT_EQ(result(server.call("attachment.cleanup_pending", json::object()))["deleted_rows"], 0);
  EXPECT_TRUE(server.wait_for_log(
      "cleanup: storage delete failed; skipping DB row for retry on next tick"));
  auto db = open_db(server.database());
  EXPECT_EQ(query_rows(db, "SELECT COUNT(*) FROM attachments"), json::parse("[[1]]"));
  std::filesystem::remove_all(blob);
  EXPECT_EQ(result(server.call("attachment.cleanup_pending", json::object()))["deleted_rows"], 1);
}

}  // namespace
}  // namespace orvo::test
