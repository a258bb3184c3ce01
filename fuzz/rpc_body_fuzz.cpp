// POST /rpc without sockets: any body, given to the HTTP layer's checks and the pipeline of a
// dev-mode server holding the development fixtures, ends in a plain-text 400 or in one JSON-RPC
// 2.0 response that carries the request's id and exactly one of result and error. An internal
// error is a finding too: nothing underneath fails here, so it can only come from a handler
// that let an unexpected exception through.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "config/paths.hpp"
#include "db/db.hpp"
#include "dev_seed/dev_seed.hpp"
#include "fuzz_check.hpp"
#include "http/routes.hpp"
#include "log/log.hpp"
#include "permissions/permissions.hpp"
#include "rpc/discovery.hpp"
#include "storage/storage.hpp"
#include "temp_dir.hpp"

namespace {

using nlohmann::json;
using namespace orvo;

constexpr int kInternalErrorCode = -32603;
// Often enough that the database stays small and fast, seldom enough that the fuzzer can build
// on what earlier inputs created.
constexpr unsigned kInputsPerDatabase = 4096;

class Server {
 public:
  Server() {
    // The home, the outbox and the (absent) proxy socket all lie in the temporary directory.
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("ORVO_SOCKET_DIR", dir_.path().c_str(), 1);
    log::init_from_env();
    init_dev_mode(true);
  }

  // A new state for every input, so that rate-limit buckets and identity caches carry nothing
  // from one input to the next; the database and the blob store are carried over.
  AppState& next_state() {
    auto next = std::make_unique<AppState>();
    next->dev_mode = true;
    next->openrpc = openrpc_;
    if (state_ && ++inputs_ % kInputsPerDatabase != 0) {
      next->db = std::move(state_->db);
      next->storage = std::move(state_->storage);
    }
    state_ = std::move(next);
    if (!state_->db) fresh_store(*state_);
    return *state_;
  }

 private:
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
    FUZZ_REQUIRE(error["code"].is_number_integer() && error["code"] != kInternalErrorCode);
  }
  const json request = json::parse(body);
  const json id = request.is_object() ? request.value("id", json()) : json();
  FUZZ_REQUIRE(response["id"] == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const http::Answer answer =
      http::answer_rpc(server.next_state(), "application/json", false, body, {}, {});
  if (answer.status == 400) {
    FUZZ_REQUIRE(answer.content_type.starts_with("text/plain"));
    return 0;
  }
  check_response(body, answer);
  return 0;
}
