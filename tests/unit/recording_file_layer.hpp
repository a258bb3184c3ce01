#pragma once
// A file layer for the blob store that records each call it passes on to the system, as
// "<call> <path below the root>", so that a test can check the order of writes, flushes and
// renames against the database's commits. Random parts of names read as "*". It can also fail
// calls, and hold one rename until the test lets it go.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "blobs/file_layer.hpp"

namespace orvo::test {

class RecordingFileLayer final : public FileLayer {
 public:
  explicit RecordingFileLayer(std::filesystem::path root) : root_(std::move(root)) {}

  // Marks the entries recorded while it answers true with " (in unit)".
  void mark_when(std::function<bool()> in_unit) { in_unit_ = std::move(in_unit); }

  // Every later `call` whose (recorded) path is `path` fails with `error` instead.
  void fail(std::string call, std::string path, int error) {
    const std::lock_guard lock(mutex_);
    failures_.push_back({std::move(call), std::move(path), error});
  }

  // The next rename onto `path` waits, once it is recorded, until release().
  void hold_rename_onto(std::string path) {
    const std::lock_guard lock(mutex_);
    held_target_ = std::move(path);
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    held_target_.reset();
    holding_ = false;
    changed_.notify_all();
  }

  // Adds an entry of the test's own, such as a commit.
  void note(const std::string& entry) {
    const std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  // Waits until `entry` has been recorded `count` times.
  void wait_for(const std::string& entry, std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= count;
    });
  }
  std::vector<std::string> entries() {
    const std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    entries_.clear();
  }

  int write_temporary(const std::filesystem::path& dir, std::string_view bytes,
                      std::filesystem::path& created) override {
    const int error = system_file_layer()->write_temporary(dir, bytes, created);
    if (error != 0) return error;
    return record("write", created, [] { return 0; });
  }
  int sync(const std::filesystem::path& path) override {
    return record("sync", path, [&] { return system_file_layer()->sync(path); });
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    const std::string target = relative(to);
    {
      std::unique_lock lock(mutex_);
      if (held_target_ == target) {
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
      }
    }
    return record(
        "rename", from, [&] { return system_file_layer()->rename(from, to); }, " -> " + target);
  }
  int make_directory(const std::filesystem::path& path) override {
    return record("mkdir", path, [&] { return system_file_layer()->make_directory(path); });
  }
  int remove(const std::filesystem::path& path) override {
    return record("remove", path, [&] { return system_file_layer()->remove(path); });
  }

 private:
  struct Failure {
    std::string call;
    std::string path;
    int error;
  };

  std::string relative(const std::filesystem::path& path) const {
    static const std::regex random_parts(R"((\.replace-)[A-Za-z0-9]{6}|(\.save-)[A-Za-z0-9_-]+)");
    const std::string text = path.lexically_relative(root_).string();
    return std::regex_replace(text, random_parts, "$1$2*");
  }

  int record(const std::string& call, const std::filesystem::path& path,
             const std::function<int()>& perform, const std::string& detail = "") {
    const std::string shown = relative(path);
    std::string entry = call + " " + shown + detail;
    if (in_unit_ && in_unit_()) entry += " (in unit)";
    {
      const std::lock_guard lock(mutex_);
      for (const auto& failure : failures_) {
        if (failure.call == call && failure.path == shown) {
          entries_.push_back(entry + " failed");
          return failure.error;
        }
      }
    }
    const int error = perform();
    const std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
    return error;
  }

  std::filesystem::path root_;
  std::function<bool()> in_unit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
  std::vector<Failure> failures_;
  std::optional<std::string> held_target_;
  bool holding_ = false;
};

}  // namespace orvo::test
