// POST /rpc without sockets: any body, given to the HTTP layer's checks and the pipeline of a
// dev-mode server holding the development fixtures, ends in a plain-text 400 or in one JSON-RPC
// 2.0 response that carries the request's id and exactly one of result and error. An internal
// error is a legitimate answer in places (an unknown document id, for one), but not one caused
// by an exception of the JSON library: that is a handler reading its input without checking it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "blobs/storage.hpp"
#include "config/paths.hpp"
#include "db/db.hpp"
#include "dev_seed/dev_seed.hpp"
#include "fuzz_check.hpp"
#include "http/routes.hpp"
#include "log/log.hpp"
#include "pipeline/call_body.hpp"
#include "pipeline/discovery.hpp"
#include "pipeline/pipeline.hpp"
#include "state/app_state.hpp"
#include "temp_dir.hpp"
#include "unit/await_result.hpp"

namespace {

using nlohmann::json;
using namespace orvo;

// A new state (rate-limit buckets, identity caches) before any rate-limit budget can run out,
// as few as 60 calls; building one for every input would cost more than most calls.
constexpr unsigned kInputsPerState = 32;
// A new database often enough that it stays small and fast, seldom enough that the fuzzer can
// build on what earlier inputs created. A multiple of kInputsPerState.
constexpr unsigned kInputsPerDatabase = 4096;

class Server {
 public:
  Server() {
    // The home, the outbox and the (absent) proxy socket all lie in the temporary directory.
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("ORVO_SOCKET_DIR", dir_.path().c_str(), 1);
    // The log, which says what caused each internal error, goes to a file read after every
    // input; libFuzzer itself writes to standard error.
    log_ = ::open((dir_.path() / "log").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_ < 0 || ::dup2(log_, STDOUT_FILENO) < 0) std::abort();
    ::setenv("ORVO_LOG", "off,orvo_roduzoriri_server::rpc_error=warn", 1);
    log::init_from_env();
  }

  // What the server logged since the last call.
  std::string take_log() const {
    struct stat info {};
    if (::fstat(log_, &info) != 0 || info.st_size == 0) return {};
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    const ssize_t read = ::pread(log_, text.data(), text.size(), 0);
    if (read < 0 || ::ftruncate(log_, 0) != 0) std::abort();
    text.resize(static_cast<std::size_t>(read));
    return text;
  }

  AppState& next_state() {
    if (inputs_ % kInputsPerState == 0) renew_state(inputs_ % kInputsPerDatabase == 0);
    ++inputs_;
    return *state_;
  }

 private:
  void renew_state(bool fresh_database) {
    auto next = std::make_unique<AppState>();
    next->dev_mode = true;
    next->openrpc = openrpc_;
    if (!fresh_database) {
      next->db = std::move(state_->db);
      next->storage = std::move(state_->storage);
    }
    // The old state closes its database before the files go.
    state_ = std::move(next);
    if (fresh_database) fresh_store(*state_);
  }

  void fresh_store(AppState& state) const {
    const std::filesystem::path data_dir = data_dir_for(dir_.path());
    std::filesystem::remove_all(data_dir);
    state.db = db::open(data_dir / "collab.db");
    // Durability is not under test, and fsync would dominate the run.
    state.db->lock()->exec("PRAGMA synchronous = OFF");
    seed_dev_fixtures(*state.db);
    const std::filesystem::path blobs = storage_root_for(dir_.path());
    std::filesystem::create_directories(blobs);
    state.storage = std::make_unique<LocalBackend>(blobs);
  }

  fuzz::TempDir dir_;
  std::shared_ptr<const json> openrpc_ =
      std::make_shared<const json>(parse_discovery_document(embedded_openrpc_text()));
  std::unique_ptr<AppState> state_;
  unsigned inputs_ = 0;
  int log_ = -1;
};

void check_response(std::string_view body, const http::Answer& answer) {
  FUZZ_REQUIRE(answer.status == 200 && answer.content_type == "application/json");
  const json response = json::parse(answer.body);
  FUZZ_REQUIRE(response.is_object() && response.size() == 3);
  FUZZ_REQUIRE(response.value("jsonrpc", "") == "2.0");
  FUZZ_REQUIRE(response.contains("result") != response.contains("error"));
  if (response.contains("error")) {
    const json& error = response["error"];
    FUZZ_REQUIRE(error.is_object() && error["message"].is_string());
    FUZZ_REQUIRE(error["code"].is_number_integer());
  }
  const json request = json::parse(body);
  const json id = request.is_object() ? request.value("id", json()) : json();
  FUZZ_REQUIRE(response["id"] == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  AppState& state = server.next_state();
  std::optional<ParsedBody> parsed;
  const http::RpcRequest request{"application/json", false, body, {}, {}, &parsed};
  // As the I/O thread runs it: the common reads are tried without waiting first.
  RpcAttempt attempt;
  std::optional<http::Answer> quick;
  if (place_call(state, request.headers, request.transport, body, parsed) ==
      CallPlace::IoThreadFirst) {
    quick = test::await_result(http::answer_rpc_without_waiting(state, request, attempt));
  }
  const http::Answer answer =
      quick ? std::move(*quick) : test::await_result(http::answer_rpc(state, request, attempt));
  const std::string log = server.take_log();
  if (log.find("[json.exception.") != std::string::npos) std::fputs(log.c_str(), stderr);
  FUZZ_REQUIRE(log.find("[json.exception.") == std::string::npos);
  if (answer.status == 400) {
    FUZZ_REQUIRE(answer.content_type.starts_with("text/plain"));
    return 0;
  }
  check_response(body, answer);
  return 0;
}
