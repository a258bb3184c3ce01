// Documents and the pending-attachment cleanup over the wire: what only development mode or the
// server's log shows.

#include <filesystem>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "helpers.hpp"
#include "server_process.hpp"
#include "tables/attachments.hpp"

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
  {
    // A pending upload from long before the cleanup's cutoff.
    auto conn = store_conn(server.database());
    store::Attachment upload;
    upload.created_at = "2020-01-01 00:00:00";
    upload.storage_path = "attachments/0/1/f.txt";
    upload.id = store::attachments::add_pending_row(*conn, *upload.created_at);
    ASSERT_EQ(upload.id, 1);
    store::attachments::save(*conn, 1, upload);
  }
  EXPECT_EQ(result(server.call("attachment.cleanup_pending", json::object()))["deleted_rows"], 0);
  EXPECT_TRUE(server.wait_for_log(
      "cleanup: storage delete failed; skipping DB row for retry on next tick"));
  EXPECT_TRUE(store::attachments::find_pending(*db::open_reader(server.database()), 1));
  std::filesystem::remove_all(blob);
  EXPECT_EQ(result(server.call("attachment.cleanup_pending", json::object()))["deleted_rows"], 1);
}

}  // namespace
}  // namespace orvo::test
