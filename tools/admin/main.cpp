// orvo_admin: backs up, restores and checks the data of orvo_roduzoriri. It finds the data
// directory as the server does, from HOME (and the server's sockets from ORVO_SOCKET_DIR).
//
//   orvo_admin backup --to DIR        while the server runs
//   orvo_admin restore --from DIR     into an absent or empty data directory
//   orvo_admin verify [--from DIR]    the live data directory, or a backup
//
// Exit status: 0 done or sound, 1 refused, failed or problems found (one line each on standard
// output), 2 usage error.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "config/build_version.hpp"
#include "config/paths.hpp"
#include "failure_report.hpp"
#include "interruptible.hpp"
#include "progress.hpp"

namespace {

using namespace orvo::admin;

constexpr const char* kDescription =
    "Backs up, restores and checks the data of orvo_roduzoriri. The data directory is "
    "$HOME/orvo/var/data/orvo_roduzoriri, as the server finds it; run as the server's account.\n"
    "Exit status: 0 done or sound, 1 refused, failed or problems found (one line each on "
    "standard output), 2 usage error.";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "orvo_admin"};
  app.set_version_flag("-V,--version", std::string("orvo_admin ") + orvo::kBuildVersion);
  app.require_subcommand(1, 1);
  app.fallthrough();
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "No progress lines on standard error");

  std::filesystem::path backup_to;
  auto* backup = app.add_subcommand(
      "backup",
      "Copy the database, as one consistent snapshot, and every blob it names into DIR while the "
      "server runs and writes, with manifest.json (sizes and SHA-256 of every file). Blobs are "
      "hard links when DIR is on the data's file system, copies otherwise.");
  backup->add_option("--to", backup_to, "Absent or empty directory for the backup (made 0700)")
      ->required();

  std::filesystem::path restore_from;
  auto* restore = app.add_subcommand(
      "restore",
      "Fill an absent or empty data directory from a backup, after checking every file of the "
      "backup against its manifest. The server must be stopped.");
  restore->add_option("--from", restore_from, "Backup directory")->required();

  std::optional<std::filesystem::path> verify_from;
  auto* verify = app.add_subcommand(
      "verify",
      "Check the live data directory (read-only, safe while the server runs) or a backup: "
      "SQLite's integrity check, the search index against the live messages, and every blob the "
      "database names (in a backup, against its SHA-256 in the manifest).");
  verify->add_option("--from", verify_from, "Backup directory to check instead of the live data");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kExitUsage;
  }

  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr && !(verify->parsed() && verify_from)) {
    std::fprintf(stderr, "Error: HOME must be set\n");
    return kExitUsage;
  }
  try {
    // Relative paths mean the same to every step, whichever directories exist yet.
    const auto absolute = [](const std::filesystem::path& path) {
      return path.empty() ? path : std::filesystem::absolute(path);
    };
    const auto home = absolute(home_env != nullptr ? home_env : "");
    backup_to = absolute(backup_to);
    restore_from = absolute(restore_from);
    if (verify_from) verify_from = absolute(*verify_from);
    if (backup->parsed()) {
      Progress progress("backup", quiet);
      return orvo::admin::backup(home, backup_to, progress);
    }
    if (restore->parsed()) {
      Progress progress("restore", quiet);
      return orvo::admin::restore(home, orvo::socket_dir() / "rpc.sock", restore_from, progress);
    }
    Progress progress("verify", quiet);
    return verify_from ? verify_backup(*verify_from, progress) : verify_live(home, progress);
  } catch (const Interrupted& stop) {
    std::fprintf(stderr, "Error: the backup was interrupted by SIG%s; nothing was written\n",
                 sigabbrev_np(stop.signal));
    end_by(stop.signal);
  } catch (const std::exception& e) {
    report_failure(e);
    return kExitProblems;
  }
}
