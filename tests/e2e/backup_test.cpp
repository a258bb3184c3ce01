// orvo_admin against the real server: a backup taken while the server sends, uploads and deletes
// holds everything acknowledged before it began and restores into a server that serves it byte
// for byte; damaged or newer backups and occupied targets are refused without writing; a backup
// stopped by a signal leaves nothing but what SIGKILL leaves, which the next backup removes;
// verify names each problem it finds; usage errors exit 2.

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "db/schema_version.hpp"
#include "helpers.hpp"
#include "server_process.hpp"
#include "util/base64.hpp"
#include "util/data_dir_lock.hpp"

// Each test runs the orvo_admin binary through run_admin against a data directory in a temporary
// folder, usually with a ServerProcess live on the same folder, and judges it by exit status, by
// what it printed and by what is on disk. Uploads and messages go in through the server's API, and
// a restored directory is read back through a second server. Backups are damaged only by replacing
// files or working on copies, because their blobs share storage with the live ones. Expected
// statuses are 0 for success, 1 for a problem found or a refusal, and 2 for wrong usage.
extern char** environ;

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Clock = std::chrono::steady_clock;

struct AdminRun {
  int status = -1;
  int signal = 0;  // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// orvo_admin started with HOME and ORVO_SOCKET_DIR as a server in `dir` would have them (no HOME
// when `dir` is null).
class AdminProcess {
 public:
  AdminProcess(const TempDir* dir, std::vector<std::string> args) {
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.starts_with("HOME=") || text.starts_with("ORVO_SOCKET_DIR=")) continue;
      env_text.push_back(text);
    }
    if (dir != nullptr) {
      env_text.push_back("HOME=" + (dir->path() / "home").string());
      env_text.push_back("ORVO_SOCKET_DIR=" + dir->path().string());
    }
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), ORVO_ADMIN_BINARY);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "cannot start orvo_admin";
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // One the test did not wait for is stopped, so that a failed check cannot leave it waiting.
  ~AdminProcess() {
    if (pid_ <= 0) return;
    send_signal(SIGKILL);
    wait();
  }
  AdminProcess(const AdminProcess&) = delete;
  AdminProcess& operator=(const AdminProcess&) = delete;

  void send_signal(int number) const { ::kill(pid_, number); }

  AdminRun wait() {
    AdminRun run;
    if (pid_ <= 0) return run;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.out = read_file(out_path());
    run.err = read_file(err_path());
    return run;
  }

 private:
  fs::path out_path() const { return logs_.path() / "out"; }
  fs::path err_path() const { return logs_.path() / "err"; }

  const TempDir logs_;
  pid_t pid_ = -1;
};

// Runs orvo_admin as AdminProcess does and waits for it to end.
AdminRun run_admin(const TempDir* dir, std::vector<std::string> args) {
  return AdminProcess(dir, std::move(args)).wait();
}

std::string describe(const AdminRun& run) {
  return "status " + std::to_string(run.status) + ", signal " + std::to_string(run.signal) +
         "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

// Must agree with the HOME that run_admin sets, which is `home` under the same folder. It serves
// directories where no server has run yet, as before a restore.
fs::path data_dir_in(const TempDir& dir) {
  return dir.path() / "home/orvo/var/data/orvo_roduzoriri";
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask removes the
// file type bits: a directory of type and mode 040700 gives 0700. A path that can't be read gives
// 0, which fails the comparisons with 0700 and 0600.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Every path under `root` with its mode and, for files, its bytes: what "unchanged" means.
std::map<std::string, std::string> tree(const fs::path& root) {
  // A missing root and an empty one both give an empty map, so a test that must tell them apart
  // checks fs::exists itself.
  std::map<std::string, std::string> entries;
  if (!fs::exists(root)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto name = fs::relative(entry.path(), root).string();
    // The mode is written in decimal: a file of mode 0600 that holds "mine" becomes "384:mine",
    // and a directory of mode 0700 becomes "448".
    entries[name] = std::to_string(mode_of(entry.path())) +
                    (entry.is_regular_file() ? ":" + read_file(entry.path()) : "");
  }
  return entries;
}

// The bytes cover the whole range 0 to 255, zero bytes included, so a path that treats content as
// text would show up in the comparison. The generator is passed by reference and advances, so
// successive calls give different content.
std::string random_bytes(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// Replaces a file of a backup with other bytes. The backup's blobs are hard links into the live
// store, so writing into the file would damage the live blob too.
void replace_file(const fs::path& path, const std::string& bytes) {
  const fs::path temporary = path.string() + ".new";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it
  // before the rename. The rename then points the name at the new file, while the old bytes live
  // on under their other link.
  std::ofstream(temporary, std::ios::binary) << bytes;
  fs::rename(temporary, path);
}

// A copy of a backup whose files are copies, not links, to damage without touching the original.
void copy_backup(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
}

// A status other than 200 comes back as text such as "(status 404)", so a failed comparison shows
// the status, and a test can expect a refusal with the same call.
std::string download(const ServerProcess& server, std::uint64_t id) {
  auto http = server.client();
  const auto response = http.request("GET", "/api/attachment/" + std::to_string(id));
  return response.status == 200 ? response.body
                                : "(status " + std::to_string(response.status) + ")";
}

json upload(const ServerProcess& server, const std::string& name, const std::string& bytes,
            const json& extra = json::object()) {
  // `extra` is copied first, so the name and data set after it win over equal keys in it. It
  // carries fields such as caller_id.
  json params = extra;
  params["filename"] = name;
  params["data"] = base64_encode(bytes);
  return result(server.call("attachment.upload", params));
}

// What the server acknowledged, and when.
struct Acknowledged {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::pair<std::uint64_t, std::string>>> messages;
  std::vector<std::pair<Clock::time_point, std::pair<std::uint64_t, std::string>>> attachments;
  std::map<std::uint64_t, std::string> deleted;  // attachment id -> bytes

  void message(std::uint64_t id, std::string content) {
    const std::lock_guard lock(mutex);
    // The time is taken after the server's reply has arrived, so it is never earlier than the
    // acknowledgement. An entry stamped before the backup began was therefore certainly
    // acknowledged before it; one stamped late is merely left unchecked.
    messages.push_back({Clock::now(), {id, std::move(content)}});
  }
  void attachment(std::uint64_t id, std::string bytes) {
    const std::lock_guard lock(mutex);
    attachments.push_back({Clock::now(), {id, std::move(bytes)}});
  }
};

TEST(Backup, TakenUnderSendUploadAndDeleteLoadRestoresEverythingAcknowledgedBeforeIt) {
  TempDir live_dir;
  const ServerProcess server(dev_with_fixtures(), &live_dir);
  Acknowledged acked;
  std::mt19937 random(20);

  // Claimed attachments and their messages, sent by the development users.
  for (std::uint64_t user = 1; user <= 4; ++user) {
    for (int i = 0; i < 3; ++i) {
      const std::string bytes = random_bytes(random, 1 + random() % 40000);
      const auto id = upload(server, "claimed.bin", bytes, {{"caller_id", user}})["id"];
      const std::string content = "claims " + id.dump();
      const auto message = result(server.call("message.send", {{"caller_id", user},
                                                               {"channel_id", 1},
                                                               {"content", content},
                                                               {"attachment_ids", {id}}}));
      acked.attachment(id.get<std::uint64_t>(), bytes);
      acked.message(message["id"].get<std::uint64_t>(), content);
    }
  }
  // Pending uploads: enough blobs that deletions land while the backup takes them. Every other
  // one is deleted by the load. A user may hold only so many pending uploads: they come from
  // several (ids without a row name a caller in development mode).
  constexpr int kPendingPerUser = 50;
  std::vector<std::pair<std::uint64_t, std::string>> doomed;
  for (int i = 0; i < 300; ++i) {
    const std::string bytes = random_bytes(random, 1 + random() % 20000);
    const auto id = upload(server, "pending-" + std::to_string(i), bytes,
                           {{"caller_id", 100 + i / kPendingPerUser}})["id"]
                        .get<std::uint64_t>();
    if (i % 2 == 0) {
      acked.attachment(id, bytes);
    } else {
      doomed.emplace_back(id, bytes);
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> load;
  load.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      const std::string content = "load message " + std::to_string(i);
      const auto response =
          server.call("message.send", {{"channel_id", 1}, {"user_id", 1}, {"content", content}});
      if (!response.contains("result")) {
        ++failures;
        continue;
      }
      acked.message(response["result"]["id"].get<std::uint64_t>(), content);
    }
  });
  load.emplace_back([&] {
    std::mt19937 own(7);
    for (int i = 0; !stop; ++i) {
      const std::string bytes = random_bytes(own, 1 + own() % 20000);
      const auto response =
          server.call("attachment.upload", {{"filename", "load.bin"},
                                            {"data", base64_encode(bytes)},
                                            {"caller_id", 1000 + i / kPendingPerUser}});
      if (!response.contains("result")) {
        ++failures;
        continue;
      }
      acked.attachment(response["result"]["id"].get<std::uint64_t>(), bytes);
    }
  });
  load.emplace_back([&] {
    // Slowly, so that deletions are spread over the whole backup.
    for (const auto& [id, bytes] : doomed) {
      if (stop) break;
      if (!server.call("attachment.delete", {{"id", id}}).contains("result")) ++failures;
      const std::lock_guard lock(acked.mutex);
      acked.deleted[id] = bytes;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const TempDir backup_parent;
  const fs::path backup = backup_parent.path() / "nightly";
  const auto backup_began = Clock::now();
  const AdminRun taken = run_admin(&live_dir, {"backup", "--to", backup.string()});
  ASSERT_EQ(taken.status, 0) << describe(taken);
  EXPECT_THAT(taken.err, AllOf(HasSubstr("backup: database"), HasSubstr("backup: blobs")));
  // Checking the live directory is safe under load and finds nothing.
  const AdminRun live_check = run_admin(&live_dir, {"--quiet", "verify"});
  EXPECT_EQ(live_check.status, 0) << describe(live_check);
  EXPECT_THAT(live_check.err, IsEmpty());
  stop = true;
  load.clear();
  EXPECT_EQ(failures, 0);

  EXPECT_EQ(mode_of(backup), 0700u);
  EXPECT_EQ(mode_of(backup / "collab.db"), 0600u);
  const auto manifest = json::parse(read_file(backup / "manifest.json"));
  EXPECT_EQ(manifest["schema_version"], orvo::db::kSchemaVersion);
  EXPECT_EQ(manifest["server_version"], "0.5.0");
  EXPECT_EQ(manifest["database"]["size"], fs::file_size(backup / "collab.db"));
  EXPECT_EQ(manifest["tables"]["users"], 4);
  EXPECT_GE(manifest["tables"]["messages"], 12);

  TempDir restored_dir;
  const AdminRun restored = run_admin(&restored_dir, {"restore", "--from", backup.string()});
  ASSERT_EQ(restored.status, 0) << describe(restored);
  const fs::path data = data_dir_in(restored_dir);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "collab.db"), 0600u);
  EXPECT_EQ(mode_of(data / "files"), 0700u);
  EXPECT_EQ(mode_of(data / "files/attachments/0"), 0700u);

  const ServerProcess again({}, &restored_dir);
  std::size_t messages = 0;
  for (const auto& [when, message] : acked.messages) {
    if (when >= backup_began) continue;
    ++messages;
    const auto got = again.call("message.get", {{"id", message.first}});
    ASSERT_TRUE(got.contains("result")) << message.first << " " << got;
    EXPECT_EQ(got["result"]["content"], message.second);
  }
  std::size_t attachments = 0;
  for (const auto& [when, attachment] : acked.attachments) {
    if (when >= backup_began) continue;
    ++attachments;
    EXPECT_EQ(download(again, attachment.first), attachment.second) << attachment.first;
  }
  // A deletion that the snapshot did not yet see leaves the attachment whole in the backup.
  std::size_t kept_deleted = 0;
  for (const auto& [id, bytes] : acked.deleted) {
    const auto got = again.call("attachment.get", {{"id", id}});
    if (!got.contains("result")) continue;
    ++kept_deleted;
    EXPECT_EQ(download(again, id), bytes) << id;
  }
  EXPECT_GT(messages, 12u);
  EXPECT_GE(attachments, 162u);
  RecordProperty("messages_checked", static_cast<int>(messages));
  RecordProperty("deleted_but_in_backup", static_cast<int>(kept_deleted));

  const AdminRun check_restored = run_admin(&restored_dir, {"verify"});
  EXPECT_EQ(check_restored.status, 0) << describe(check_restored);
  const AdminRun check_backup = run_admin(nullptr, {"verify", "--from", backup.string()});
  EXPECT_EQ(check_backup.status, 0) << describe(check_backup);
}

// The moment the trash exists for: the database copy still names an attachment whose blob the
// server has deleted since.
TEST(Backup, TakesABlobDeletedAfterItsSnapshotFromTheTrash) {
  TempDir dir;
  const ServerProcess server({}, &dir);
  const json record = upload(server, "late.txt", "deleted after the snapshot");
  auto db = open_db(server.database());
  // The row is read before the deletion, since it must go back afterwards with the same id, data
  // and creation time.
  const auto row = query_rows(db, "SELECT id, data, created_at FROM attachments");
  ASSERT_EQ(result(server.call("attachment.delete", {{"id", record["id"]}}))["deleted"], true);
  const fs::path place = server.data_dir() / "files" / record["storage_path"].get<std::string>();
  // Confirms that the blob has left its normal place and is no longer served, so the backup below
  // can't simply find it there.
  EXPECT_FALSE(fs::exists(place));
  EXPECT_EQ(download(server, record["id"]), "(status 404)");
  // Back as the snapshot saw it, under its old id, which only SQL can give a row again.
  SQLite::Statement insert(db,
                           "INSERT INTO attachments (id, message_id, data, created_at) "
                           "VALUES (?1, NULL, ?2, ?3)");
  insert.bind(1, row[0][0].get<std::int64_t>());
  insert.bind(2, row[0][1].get<std::string>());
  insert.bind(3, row[0][2].get<std::string>());
  // The insert goes straight into the database, past the server, so the record returns without its
  // blob. That is the state a snapshot has when the deletion comes just after it.
  insert.exec();

  // This target already exists but is empty, which the backup accepts; the other tests name a path
  // that does not exist yet.
  const TempDir target;
  const AdminRun taken = run_admin(&dir, {"-q", "backup", "--to", target.path().string()});
  ASSERT_EQ(taken.status, 0) << describe(taken);
  // In the backup the blob lies at its ordinary storage path, so a restore needs to know nothing
  // about the trash.
  EXPECT_EQ(read_file(target.path() / "files" / record["storage_path"].get<std::string>()),
            "deleted after the snapshot");
  EXPECT_EQ(run_admin(nullptr, {"verify", "--from", target.path().string()}).status, 0);
}

// One backup, damaged in several ways: restore refuses each before it writes anything and names
// the file; verify names it too.
TEST(Backup, DamagedBackupsAreRefusedByRestoreAndNamedByVerify) {
  TempDir dir;
  const ServerProcess server({}, &dir);
  const json kept = upload(server, "kept.txt", "kept bytes");
  const json other = upload(server, "other.txt", "other bytes");
  const TempDir work;
  const fs::path backup = work.path() / "backup";
  ASSERT_EQ(run_admin(&dir, {"-q", "backup", "--to", backup.string()}).status, 0);
  const std::string blob = "files/" + kept["storage_path"].get<std::string>();
  // The tool prints a blob as its path in the backup followed by its attachment, and the expected
  // lines below are built on this prefix.
  const std::string named = blob + " (attachment " + kept["id"].dump() + ")";

  struct Damage {
    std::string name;
    std::function<void(const fs::path&)> apply;
    std::string line;  // what restore and verify print
  };
  // Each case leads to a different check. "KEPT BYTES" has the same 10 bytes in length as "kept
  // bytes", so only the hash can reveal it, while "kept" has 4 and is caught by its size.
  const std::vector<Damage> damages{
      {"changed blob", [&](const fs::path& b) { replace_file(b / blob, "KEPT BYTES"); },
       named + ": SHA-256 differs from the manifest"},
      {"truncated blob", [&](const fs::path& b) { replace_file(b / blob, "kept"); },
       named + ": size 4 differs from 10 in the manifest"},
      {"missing blob", [&](const fs::path& b) { fs::remove(b / blob); }, named + ": missing"},
      {"changed database",
       [&](const fs::path& b) {
         std::string bytes = read_file(b / "collab.db");
         // Flipping one bit of the last byte leaves the size as it was, so the damage is visible
         // only through the hash.
         bytes[bytes.size() - 1] ^= 1;
         replace_file(b / "collab.db", bytes);
       },
       "collab.db: SHA-256 differs from the manifest"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    // Every case starts from a fresh copy, so damages don't add up and the expected line has a
    // single cause.
    const fs::path copy = work.path() / damage.name;
    copy_backup(backup, copy);
    damage.apply(copy);

    TempDir target;
    const AdminRun restored = run_admin(&target, {"restore", "--from", copy.string()});
    EXPECT_EQ(restored.status, 1) << describe(restored);
    EXPECT_THAT(restored.out, HasSubstr(damage.line + "\n"));
    EXPECT_THAT(restored.err, HasSubstr("nothing was restored"));
    // run_admin sets HOME to a `home` folder that does not exist yet, so its absence afterwards
    // proves that the restore did not even create directories.
    EXPECT_FALSE(fs::exists(target.path() / "home")) << describe(restored);

    const AdminRun checked = run_admin(nullptr, {"--quiet", "verify", "--from", copy.string()});
    EXPECT_EQ(checked.status, 1) << describe(checked);
    EXPECT_THAT(checked.out, HasSubstr(damage.line + "\n"));
    // The undamaged blob must not be mentioned, so the report is limited to what is really wrong.
    EXPECT_THAT(checked.out, Not(HasSubstr(other["storage_path"].get<std::string>())));
  }
  // The original is sound and the live blob untouched.
  EXPECT_EQ(run_admin(nullptr, {"verify", "--from", backup.string()}).status, 0);
  // Would fail if a case had written through the hard link into the live store.
  EXPECT_EQ(download(server, kept["id"]), "kept bytes");
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits with a leading zero per byte, so 0x0a becomes "0a" and the 32 bytes of the digest
  // always give 64 characters in lower case, the form put into the manifest.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Changes the schema version inside a backup and makes the manifest agree, as a newer build's
// backup would be.
void make_newer(const fs::path& backup, int version) {
  {
    // The block closes the database before its bytes are read below, so size and hash describe the
    // finished file. It writes in place, so it may only be used on a copy made by copy_backup,
    // never on a backup linked to the live store.
    SQLite::Database db((backup / "collab.db").string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA user_version = " + std::to_string(version));
  }
  json manifest = json::parse(read_file(backup / "manifest.json"));
  const std::string bytes = read_file(backup / "collab.db");
  // Version, size and hash are all brought into line, so the backup passes as undamaged and the
  // only ground left for refusing it is the version.
  manifest["schema_version"] = version;
  manifest["database"]["size"] = bytes.size();
  manifest["database"]["sha256"] = sha256_hex(bytes);
  std::ofstream(backup / "manifest.json") << manifest.dump(1);
}

TEST(Backup, RestoreAndBackupRefuseOccupiedTargetsAndANewerSchemaWithoutWriting) {
  TempDir dir;
  const ServerProcess server({}, &dir);
  upload(server, "a.txt", "a");
  const TempDir work;
  const fs::path backup = work.path() / "backup";
  ASSERT_EQ(run_admin(&dir, {"-q", "backup", "--to", backup.string()}).status, 0);

  // A backup into a directory that holds something.
  const fs::path occupied = work.path() / "occupied";
  fs::create_directories(occupied);
  std::ofstream(occupied / "keep") << "mine";
  const auto occupied_before = tree(occupied);
  const AdminRun into_occupied = run_admin(&dir, {"backup", "--to", occupied.string()});
  EXPECT_EQ(into_occupied.status, 1) << describe(into_occupied);
  EXPECT_THAT(into_occupied.err, HasSubstr("is not empty"));
  EXPECT_EQ(tree(occupied), occupied_before);

  // A backup by another account than the data's owner would leave files the server cannot
  // open; only root can stage one.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(server.data_dir().c_str(), 4242, -1), 0);
    const AdminRun stranger = run_admin(&dir, {"backup", "--to", (work.path() / "s").string()});
    ASSERT_EQ(::chown(server.data_dir().c_str(), 0, -1), 0);
    EXPECT_EQ(stranger.status, 1) << describe(stranger);
    EXPECT_THAT(stranger.err, HasSubstr("run the backup as the owner of"));
    EXPECT_FALSE(fs::exists(work.path() / "s"));
  }

  // A restore over a data directory that holds something.
  TempDir full;
  fs::create_directories(data_dir_in(full));
  std::ofstream(data_dir_in(full) / "collab.db") << "precious";
  const auto before = tree(full.path() / "home");
  const AdminRun over = run_admin(&full, {"restore", "--from", backup.string()});
  EXPECT_EQ(over.status, 1) << describe(over);
  EXPECT_THAT(over.err, HasSubstr("is not empty"));
  EXPECT_EQ(tree(full.path() / "home"), before);

  // A restore beside a server that runs, even into an empty data directory.
  TempDir running;
  const ServerProcess other({}, &running);
  fs::remove_all(other.data_dir());
  const AdminRun beside = run_admin(&running, {"restore", "--from", backup.string()});
  EXPECT_EQ(beside.status, 1) << describe(beside);
  EXPECT_THAT(beside.err, HasSubstr("stop it before restoring"));
  EXPECT_FALSE(fs::exists(other.data_dir()));

  // A restore into an empty data directory that another process holds, as a server that has
  // just started (or a second restore) does.
  TempDir held;
  fs::create_directories(data_dir_in(held));
  const orvo::DataDirLock holder(data_dir_in(held));
  const auto held_before = tree(held.path() / "home");
  const AdminRun locked = run_admin(&held, {"restore", "--from", backup.string()});
  EXPECT_EQ(locked.status, 1) << describe(locked);
  EXPECT_THAT(locked.err, HasSubstr("Error: the data directory " + data_dir_in(held).string() +
                                    " is in use by process " + std::to_string(::getpid())));
  EXPECT_EQ(tree(held.path() / "home"), held_before);

  // A backup written by a newer build.
  const fs::path newer = work.path() / "newer";
  copy_backup(backup, newer);
  make_newer(newer, orvo::db::kSchemaVersion + 1);
  TempDir target;
  const AdminRun refused = run_admin(&target, {"restore", "--from", newer.string()});
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_THAT(refused.err, HasSubstr("newer than this build knows"));
  EXPECT_FALSE(fs::exists(target.path() / "home"));
  const AdminRun checked = run_admin(nullptr, {"-q", "verify", "--from", newer.string()});
  EXPECT_EQ(checked.status, 1) << describe(checked);
  EXPECT_THAT(checked.out,
              HasSubstr("schema version " + std::to_string(orvo::db::kSchemaVersion + 1) +
                        " is newer than this build knows"));
}

// A server that stopped before it made its database (its sockets were taken, say) leaves only
// its lock file; the directory is still empty enough to restore into, and the lock file goes.
TEST(Backup, RestoreFillsADataDirectoryThatHoldsOnlyAnOldLockFile) {
  TempDir dir;
  const ServerProcess server({}, &dir);
  const json record = upload(server, "kept.txt", "restored");
  const TempDir work;
  const fs::path backup = work.path() / "backup";
  ASSERT_EQ(run_admin(&dir, {"-q", "backup", "--to", backup.string()}).status, 0);

  TempDir target;
  fs::create_directories(data_dir_in(target));
  { const orvo::DataDirLock earlier(data_dir_in(target)); }
  const AdminRun restored = run_admin(&target, {"-q", "restore", "--from", backup.string()});
  ASSERT_EQ(restored.status, 0) << describe(restored);
  EXPECT_FALSE(fs::exists(data_dir_in(target) / orvo::kDataDirLockFile));
  const ServerProcess again({}, &target);
  EXPECT_EQ(download(again, record["id"]), "restored");
}

TEST(Backup, VerifyNamesEachProblemOfALiveDirectoryAndBackupRefusesAMissingBlob) {
  TempDir dir;
  const ServerProcess server(dev_with_fixtures(), &dir);
  const json lost = upload(server, "lost.txt", "gone by hand");
  upload(server, "fine.txt", "still here");
  const auto first = result(server.call(
      "message.send", {{"channel_id", 1}, {"user_id", 1}, {"content", "unindexed words"}}));
  const auto second = result(server.call(
      "message.send", {{"channel_id", 1}, {"user_id", 1}, {"content", "indexed words"}}));
  const auto third = result(server.call(
      "message.send", {{"channel_id", 1}, {"user_id", 1}, {"content", "elsewhere words"}}));
  EXPECT_EQ(run_admin(&dir, {"verify"}).status, 0);

  fs::remove(server.data_dir() / "files" / lost["storage_path"].get<std::string>());
  // The search index's rows themselves are what verify checks, and no store writes them wrong.
  exec_sql(server, "DELETE FROM messages_fts WHERE rowid = " + first["id"].dump());
  exec_sql(server,
           "UPDATE messages_fts SET content = 'other words' WHERE rowid = " + second["id"].dump());
  exec_sql(server, "INSERT INTO messages_fts (rowid, content) VALUES (999, 'no message')");
  exec_sql(server, "UPDATE messages_fts SET channel = 7 WHERE rowid = " + third["id"].dump());
  const AdminRun checked = run_admin(&dir, {"--quiet", "verify"});
  EXPECT_EQ(checked.status, 1) << describe(checked);
  EXPECT_EQ(checked.out,
            "message " + first["id"].dump() + ": live but missing from the search index\n" +
                "search index: entry 999 names no live message\n" + "message " +
                second["id"].dump() + ": the search index holds other text\n" + "message " +
                third["id"].dump() + ": the search index files it under another channel\n" +
                "attachment " + lost["id"].dump() + ": blob " +
                lost["storage_path"].get<std::string>() + " is missing\n");
  EXPECT_THAT(checked.err, IsEmpty());

  const TempDir work;
  const fs::path target = work.path() / "backup";
  const AdminRun taken = run_admin(&dir, {"backup", "--to", target.string()});
  EXPECT_EQ(taken.status, 1) << describe(taken);
  EXPECT_THAT(taken.out, HasSubstr("attachment " + lost["id"].dump() + ": blob " +
                                   lost["storage_path"].get<std::string>() +
                                   " is missing from the live store"));
  EXPECT_FALSE(fs::exists(target)) << describe(taken);
}

// Holds the trash as a purge does: a backup that starts meanwhile waits before its snapshot,
// with its directory begun.
class PurgeLock {
 public:
  explicit PurgeLock(const fs::path& data_dir) {
    fs::create_directories(data_dir / "files/.trash");
    fd_ = ::open((data_dir / "files/.trash/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~PurgeLock() { ::close(fd_); }
  PurgeLock(const PurgeLock&) = delete;
  PurgeLock& operator=(const PurgeLock&) = delete;

 private:
  int fd_ = -1;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether no process holds the directory at `path` locked.
bool unlocked(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(Backup, StoppedBySigintOrSigtermLeavesNothingAndEndsByTheSignal) {
  TempDir dir;
  const ServerProcess server({}, &dir);
  upload(server, "a.txt", "a");
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sigabbrev_np(number));
    const TempDir work;
    AdminRun stopped;
    {
      const PurgeLock purge(server.data_dir());
      AdminProcess backup(&dir, {"-q", "backup", "--to", (work.path() / "backup").string()});
      ASSERT_TRUE(wait_until([&] { return !names_in(work.path()).empty(); }));
      backup.send_signal(number);
      stopped = backup.wait();
    }
    EXPECT_EQ(stopped.signal, number) << describe(stopped);
    EXPECT_THAT(stopped.err, HasSubstr(fmt::format("the backup was interrupted by SIG{}; nothing "
                                                   "was written",
                                                   sigabbrev_np(number))));
    EXPECT_THAT(names_in(work.path()), IsEmpty());
  }
}

// SIGKILL leaves the hidden directory the backup was filling; verify and restore refuse it, and
// the next backup to the same target removes it, and no other target's.
TEST(Backup, KilledBackupsLeftoverIsRefusedAndTheNextBackupToItsTargetRemovesIt) {
  TempDir dir;
  const ServerProcess server({}, &dir);
  upload(server, "a.txt", "a");
  const TempDir work;
  const fs::path target = work.path() / "backup";
  {
    const PurgeLock purge(server.data_dir());
    AdminProcess backup(&dir, {"-q", "backup", "--to", target.string()});
    ASSERT_TRUE(wait_until([&] { return !names_in(work.path()).empty(); }));
    backup.send_signal(SIGKILL);
    EXPECT_EQ(backup.wait().signal, SIGKILL);
  }
  const auto left = names_in(work.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], ::testing::MatchesRegex("\\.backup\\.partial-[A-Za-z0-9]{6}"));
  const fs::path leftover = work.path() / left[0];

  const std::string no_manifest = (leftover / "manifest.json").string() + ": cannot be read";
  const AdminRun checked = run_admin(nullptr, {"-q", "verify", "--from", leftover.string()});
  EXPECT_EQ(checked.status, 1) << describe(checked);
  EXPECT_THAT(checked.err, HasSubstr(no_manifest));
  TempDir into;
  const AdminRun restored = run_admin(&into, {"-q", "restore", "--from", leftover.string()});
  EXPECT_EQ(restored.status, 1) << describe(restored);
  EXPECT_THAT(restored.err, HasSubstr(no_manifest));
  EXPECT_FALSE(fs::exists(into.path() / "home"));

  const std::vector<std::string> others{".backup.partial-x.partial-abc123",
                                        ".other.partial-abc123"};
  for (const auto& name : others) fs::create_directories(work.path() / name);
  // The killed command's worker ends an instant after it.
  ASSERT_TRUE(wait_until([&] { return unlocked(leftover); }));
  const AdminRun again = run_admin(&dir, {"-q", "backup", "--to", target.string()});
  EXPECT_EQ(again.status, 0) << describe(again);
  EXPECT_THAT(names_in(work.path()), ::testing::ElementsAre(others[0], others[1], "backup"));
  EXPECT_EQ(run_admin(nullptr, {"-q", "verify", "--from", target.string()}).status, 0);
}

// A second backup to the same target while the first runs leaves the first's directory alone;
// one of them ends whole in place, the other is refused, and nothing else is left.
TEST(Backup, TwoBackupsToOneTargetGiveOneWholeBackup) {
  TempDir dir;
  const ServerProcess server({}, &dir);
  upload(server, "a.txt", "a");
  const TempDir work;
  const fs::path target = work.path() / "backup";
  std::optional<AdminProcess> first;
  std::optional<AdminProcess> second;
  {
    const PurgeLock purge(server.data_dir());
    first.emplace(&dir, std::vector<std::string>{"-q", "backup", "--to", target.string()});
    ASSERT_TRUE(wait_until([&] { return names_in(work.path()).size() == 1; }));
    const std::string firsts = names_in(work.path())[0];
    second.emplace(&dir, std::vector<std::string>{"-q", "backup", "--to", target.string()});
    ASSERT_TRUE(wait_until([&] { return names_in(work.path()) != std::vector{firsts}; }));
    EXPECT_THAT(names_in(work.path()), ::testing::Contains(firsts));
  }
  const AdminRun one = first->wait();
  const AdminRun other = second->wait();
  EXPECT_THAT((std::vector{one.status, other.status}), ::testing::UnorderedElementsAre(0, 1))
      << describe(one) << describe(other);
  EXPECT_THAT(one.err + other.err, HasSubstr("is not empty"));
  EXPECT_THAT(names_in(work.path()), ::testing::ElementsAre("backup"));
  EXPECT_EQ(run_admin(nullptr, {"-q", "verify", "--from", target.string()}).status, 0);
}

// An empty directory that is there already, however the path to it is written, gives way to the
// finished backup.
TEST(Backup, IntoAnEmptyDirectoryNamedWithATrailingSlashOrDot) {
  TempDir dir;
  const ServerProcess server({}, &dir);
  upload(server, "a.txt", "a");
  const TempDir work;
  for (const std::string suffix : {"/", "/."}) {
    SCOPED_TRACE(suffix);
    const fs::path target = work.path() / "backup";
    fs::remove_all(target);
    fs::create_directory(target);
    const AdminRun taken = run_admin(&dir, {"-q", "backup", "--to", target.string() + suffix});
    EXPECT_EQ(taken.status, 0) << describe(taken);
    EXPECT_THAT(names_in(work.path()), ::testing::ElementsAre("backup"));
    EXPECT_EQ(mode_of(target), 0700u);
    EXPECT_EQ(run_admin(nullptr, {"-q", "verify", "--from", target.string()}).status, 0);
  }
}

TEST(Backup, UsageErrorsExitTwo) {
  TempDir dir;
  // In order: no command, backup and restore without their required option, an option without its
  // value, an unknown option, an unknown command, and a second command after a complete one.
  const std::vector<std::vector<std::string>> usages{
      {},
      {"backup"},
      {"restore"},
      {"restore", "--from"},
      {"verify", "--bogus"},
      {"frobnicate"},
      {"backup", "--to", "x", "verify"},
  };
  for (const auto& args : usages) {
    const AdminRun run = run_admin(&dir, args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args) << describe(run);
    EXPECT_THAT(run.err, HasSubstr("--help")) << ::testing::PrintToString(args);
  }
  // The arguments are valid here, but without HOME the tool can't tell where the live data is, and
  // it treats that as a usage error as well.
  const AdminRun homeless = run_admin(nullptr, {"backup", "--to", (dir.path() / "b").string()});
  EXPECT_EQ(homeless.status, 2) << describe(homeless);
  EXPECT_THAT(homeless.err, HasSubstr("HOME must be set"));

  const AdminRun help = run_admin(&dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, AllOf(HasSubstr("backup"), HasSubstr("restore"), HasSubstr("verify")));
  // Holds for all the runs above: neither a wrong call nor the help creates anything under HOME.
  EXPECT_FALSE(fs::exists(dir.path() / "home"));
}

}  // namespace
}  // namespace orvo::test
