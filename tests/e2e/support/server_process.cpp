/*
 * Runs the server binary as a child process in a directory of its own or one the test supplies,
 * and talks to it through its socket and log files. The constructor builds environment and
 * arguments, forks, and normally returns only once the RPC socket accepts connections. From then
 * on exit_status_ records whether the child has been reaped: wait_exit and kill both set it and
 * both check it first. Results fetched with call are also validated against the discovery
 * document.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "schema_check.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace orvo::test {

namespace {

using Clock = std::chrono::steady_clock;

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array. A short path also
  // matters for sockets below it, as Linux limits a Unix socket path to 108 bytes.
  char pattern[] = "/tmp/or-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code does not throw on a failed removal, which in a destructor
  // would end the process.
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as "", so a log that does not exist yet looks like an empty
// one.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ServerOptions proxy_mode() {
  ServerOptions options;
  options.args = {"--auth-mode", "proxy"};
  return options;
}

ServerOptions dev_with_fixtures() {
  ServerOptions options;
  options.args = {"--auth-mode", "dev", "--seed-dev-users"};
  return options;
}

ServerProcess::ServerProcess(ServerOptions options, const TempDir* dir) {
  if (dir == nullptr) {
    own_dir_.emplace();
    dir = &*own_dir_;
  }
  root_ = dir->path();

  // The environment is layered: the test's own variables, then fixed settings and removals, then
  // options.env, which therefore wins over both.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  env["HOME"] = home().string();
  env["ORVO_SOCKET_DIR"] = root_.string();
  env["NO_COLOR"] = "1";
  env["ORVO_LOG"] = "debug";
  env.erase("COLLAB_AUTH_MODE");
  env.erase("ORVO_RODUZORIRI_OSTRALE_BIND");
  // A test run under a service manager must not tell it about the servers it starts.
  env.erase("NOTIFY_SOCKET");
  for (const auto& [name, value] : options.env) {
    // An entry without a value removes the variable, which differs from setting it to "".
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }

  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  // Pointers are taken only after env_text is complete, because a growing vector may move its
  // strings and leave earlier pointers dangling. The same holds for args and argv.
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  // Done before the fork, so the server's account already owns the directory when the server
  // starts creating files in it.
  if (options.account &&
      ::chown(root_.c_str(), *options.account, static_cast<gid_t>(*options.account)) != 0) {
    throw std::runtime_error("cannot give " + root_.string() + " to the server's account");
  }

  std::vector<std::string> args{ORVO_SERVER_BINARY};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::string out_path = (root_ / "stdout.log").string();
  const std::string err_path = (root_ / "stderr.log").string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Both logs are opened before the account changes. O_APPEND keeps the output of an earlier
    // server in the same directory, and wait_for_log searches that text too.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (options.account) {
      const auto id = *options.account;
      // The order matters: after setuid has given up root, the process could no longer change its
      // groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(id)) != 0 ||
          ::setuid(id) != 0) {
        ::_exit(126);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  // Without waiting, the server may still be starting, or may already have failed, when the
  // constructor returns.
  if (!options.wait_ready) return;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (!can_connect_unix(rpc_socket().string())) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, so an early exit is noticed at once instead of after
    // 15 seconds. A failed execve shows up here as status 127.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      throw std::runtime_error("server exited during start-up: " + stderr_text());
    }
    if (Clock::now() > deadline) throw std::runtime_error("server did not become ready");
    sleep_ms(5);
  }
}

// The body runs before the members are destroyed, so the server is gone before an own directory is
// deleted.
ServerProcess::~ServerProcess() {
  kill();
}

void ServerProcess::kill() {
  // Once the child is reaped its process id may be given to another process, so a known exit
  // status must prevent the signal.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_status_ = -1;
  }
}

// Sends no signal itself; the test must have made the server stop. Returns the exit code, or -1
// after death by a signal, and a status already known comes back at once.
int ServerProcess::wait_exit(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!exit_status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (Clock::now() > deadline) throw std::runtime_error("server did not exit");
    sleep_ms(5);
  }
  return *exit_status_;
}

std::string ServerProcess::stdout_text() const {
  return read_file(root_ / "stdout.log");
}

std::string ServerProcess::stderr_text() const {
  return read_file(root_ / "stderr.log");
}

bool ServerProcess::wait_for_log(const std::string& needle, int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Reads the whole log again each round, and at least once even with a timeout of 0.
  while (stdout_text().find(needle) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    sleep_ms(10);
  }
  return true;
}

nlohmann::json ServerProcess::call(const std::string& method, const nlohmann::json& params,
                                   const Headers& headers) const {
  const nlohmann::json request{
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  auto http = client();
  nlohmann::json response = http.post_rpc(request.dump(), headers).json();
  // Every answer a test sees is also held to the discovery document.
  if (const auto found = response.find("result"); found != response.end()) {
    const auto& document = discovery_document();
    for (const auto& violation :
         schema_violations(*found, result_schema(document, method), document)) {
      // ADD_FAILURE marks the test as failed but lets it go on, so the caller still gets the
      // response. Error answers are not checked against a schema.
      ADD_FAILURE() << method << " answers outside its documented result at " << violation;
    }
  }
  return response;
}

}  // namespace orvo::test
