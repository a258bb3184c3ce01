// What the server creates under its data directory holds every message and blob: only its own
// account may reach it, whatever the umask. What exists already keeps its mode, and each path
// that others can reach is named once at start-up.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kWarning = "data path is open to other local accounts";

TEST(FileModes, EverythingCreatedUnderTheDataDirectoryIsPrivateEvenWithAnOpenUmask) {
  std::optional<ServerProcess> server;
  {
    const Umask open(0);
    server.emplace();
  }
  const json attachment = result(server->call(
      "attachment.upload", {{"filename", "a.txt"}, {"data", "aGVsbG8="}, {"workspace_id", 3}}));

  const fs::path data = server->data_dir();
  const fs::path files = data / "files";
  const fs::path blob_dir = files / "attachments/3" / attachment["id"].dump();
  const std::string db = server->database().string();
  const std::vector<std::pair<fs::path, unsigned>> expected{
      {data, 0700},
      {files, 0700},
      {files / "attachments", 0700},
      {files / "attachments/3", 0700},
      {blob_dir, 0700},
      {blob_dir / "a.txt", 0600},
      {db, 0600},
      {db + "-wal", 0600},
      {db + "-shm", 0600},
  };
  for (const auto& [path, mode] : expected) {
    EXPECT_EQ(mode_of(path), mode) << path;
  }
  EXPECT_TRUE(log_lines(server->stdout_text(), {kWarning}).empty()) << server->stdout_text();
}

TEST(FileModes, OpenFilesLeftByAnEarlierVersionKeepTheirModeAndAreEachNamedOnce) {
  const TempDir dir;
  fs::path data;
  fs::path db;
  {
    const ServerProcess first({}, &dir);
    data = first.data_dir();
    db = first.database();
  }
  // The modes an earlier version left under the usual umask.
  fs::permissions(data, static_cast<fs::perms>(0755));
  fs::permissions(db, static_cast<fs::perms>(0644));

  const ServerProcess second({}, &dir);
  EXPECT_EQ(result(second.call("system.ping"))["pong"], true);
  EXPECT_EQ(mode_of(data), 0755u);
  EXPECT_EQ(mode_of(db), 0644u);
  const std::string log = second.stdout_text();
  EXPECT_EQ(log_lines(log, {kWarning}).size(), 2u) << log;
  EXPECT_EQ(log_lines(log, {"WARN", kWarning, "path=" + data.string() + " ", "mode=0755"}).size(),
            1u)
      << log;
  EXPECT_EQ(log_lines(log, {"WARN", kWarning, "path=" + db.string() + " ", "mode=0644"}).size(), 1u)
      << log;
}

}  // namespace
}  // namespace orvo::test
