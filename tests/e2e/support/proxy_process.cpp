#include "proxy_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "http_client.hpp"

extern char** environ;

namespace orvo::test {

nlohmann::json default_proxy_users() {
  return nlohmann::json::parse(R"([
    {"id": 1, "username": "alice@example.com", "display_name": "Alice Liddell",
     "is_admin": true, "notes": "", "created_at": "2024-01-02T03:04:05Z"},
    {"id": 2, "username": "bob", "display_name": "Bob", "is_admin": false,
     "notes": "on call", "created_at": "2024-02-03T04:05:06Z", "team": "blue"}
  ])");
}

ProxyProcess::ProxyProcess(const TempDir& dir, ProxyOptions options) : root_(dir.path()) {
  const auto users_path = root_ / "proxy-users.json";
  record_path_ = root_ / "proxy-requests.jsonl";
  // A directory reused for a second proxy still holds the old record, which would otherwise show
  // up in requests().
  std::filesystem::remove(record_path_);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child starts.
  std::ofstream(users_path) << options.users.dump();

  std::vector<std::string> args{ORVO_STAND_IN_PROXY_BINARY, "--users", users_path.string(),
                                "--record", record_path_.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of `args`, which must stay unchanged until execve; the
  // same holds for `env_text` below.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The environment is built before fork: the child may only make async-signal-safe calls.
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited value is dropped so that the child sees a single ORVO_SOCKET_DIR, the one added
    // below.
    if (std::string_view(*entry).starts_with("ORVO_SOCKET_DIR=")) continue;
    env_text.emplace_back(*entry);
  }
  env_text.push_back("ORVO_SOCKET_DIR=" + root_.string());
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  const std::string err_path = (root_ / "proxy-stderr.log").string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // If execve fails, the child ends with 127 through _exit, which skips the exit handlers copied
  // from the test process. The parent notices this in its waiting loop.
  if (pid_ == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(err, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!can_connect_unix(socket_path().string())) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already reaped the child, so its pid may be reused and must not be signalled.
      pid_ = -1;
      throw std::runtime_error("stand-in proxy exited during start-up: " + read_file(err_path));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when a constructor throws, so the child has to be stopped
      // here.
      kill();
      throw std::runtime_error("stand-in proxy did not become ready");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ProxyProcess::~ProxyProcess() {
  kill();
}

void ProxyProcess::kill() {
  // Makes repeated calls harmless, and keeps -1 away from ::kill, where it would address every
  // process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<nlohmann::json> ProxyProcess::requests() const {
  std::vector<nlohmann::json> requests;
  // A record file that does not exist yet reads as empty text and gives an empty list.
  std::istringstream lines(read_file(record_path_));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) requests.push_back(nlohmann::json::parse(line));
  }
  return requests;
}

}  // namespace orvo::test
