#pragma once
// The three commands of orvo_admin. A command that finds problems prints one line per problem on
// standard output and returns kExitProblems; a refusal or a failure that stops it is thrown, and
// main reports it on standard error with the same status.

#include <filesystem>

#include "progress.hpp"

namespace orvo::admin {

inline constexpr int kExitProblems = 1;
inline constexpr int kExitUsage = 2;

// The live data directory under `home` into `to` (absent or empty; created 0700), built beside
// it and renamed into place when whole. Leaves nothing when it fails or SIGINT or SIGTERM stops
// it (then it throws Interrupted). Returns 0 or, when the work failed, kExitProblems.
int backup(const std::filesystem::path& home, const std::filesystem::path& to, Progress& progress);

// The backup in `from` into the data directory under `home`, which must be absent or empty while
// no server answers on `rpc_socket`. Checks every file of the backup first and writes nothing
// when one is wrong; the data directory appears whole or not at all. Returns 0 or kExitProblems.
int restore(const std::filesystem::path& home, const std::filesystem::path& rpc_socket,
            const std::filesystem::path& from, Progress& progress);

// 0 when sound, else kExitProblems. The live data directory under `home`: read-only, safe while
// the server runs.
int verify_live(const std::filesystem::path& home, Progress& progress);
// The backup in `from`.
int verify_backup(const std::filesystem::path& from, Progress& progress);

}  // namespace orvo::admin
