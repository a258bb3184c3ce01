// Process entry, the start-up sequence and the hand-over to the stop. The order of the steps
// matters: the events socket exists before the database is opened, nothing is served before the
// state is complete, and every failure ends the process with "Error: " and its causes.

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "blobs/storage.hpp"
#include "config/cli.hpp"
#include "config/paths.hpp"
#include "db/db.hpp"
#include "dev_seed/dev_seed.hpp"
#include "domain/document_bodies.hpp"
#include "handlers/attachment_cleanup.hpp"
#include "http/graceful_stop.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "log/output.hpp"
#include "net/socket_access.hpp"
#include "net/unix_probe.hpp"
#include "panic_guard/panic_guard.hpp"
#include "permissions/permissions.hpp"
#include "pipeline/discovery.hpp"
#include "state/app_state.hpp"
#include "util/data_dir_lock.hpp"
#include "util/error_chain.hpp"
#include "util/files.hpp"

namespace {

using namespace orvo;

void create_dir(const std::filesystem::path& path, std::string_view what) {
  try {
    std::filesystem::create_directories(path);
  } catch (...) {
    rethrow_with_context(fmt::format("failed to create the {} {}", what, path.string()));
  }
}

// Its ancestors keep the usual mode (other services may share them); the data directory itself
// holds every message and blob, so only the server's account may enter it.
void create_data_dir(const std::filesystem::path& path) {
  try {
    std::filesystem::create_directories(path.parent_path());
    std::error_code ec;
    create_private_directories(path, ec);
    if (ec) throw std::filesystem::filesystem_error("cannot create directory", path, ec);
  } catch (...) {
    rethrow_with_context(fmt::format("failed to create the data directory {}", path.string()));
  }
}

// A socket file is taken over only when nothing answers on it: one that answers belongs to a
// server on the same socket directory (with another data directory, or the lock would have
// stopped this one), and removing it would cut that server off.
void remove_stale_socket(const std::filesystem::path& path, std::string_view what) {
  switch (net::probe_unix_socket(path)) {
    case net::UnixPeer::answers:
      throw std::runtime_error(
          fmt::format("another process answers on the {} at {}", what, path.string()));
    case net::UnixPeer::nobody:
      ::unlink(path.c_str());
      break;
    case net::UnixPeer::unknown:
      break;  // left to the bind, which names what is wrong
  }
}

// Files made by an earlier version, or by hand, may be open to every local account; their mode
// is the operator's to change, so each is only named.
void warn_about_open_data_files(const ServerPaths& paths) {
  const std::filesystem::path database = paths.database();
  for (const auto& path : {paths.data_dir, storage_root_for(paths.home), database,
                           std::filesystem::path(database.string() + "-wal"),
                           std::filesystem::path(database.string() + "-shm")}) {
    if (const auto mode = access_beyond_owner(path)) {
      LOG_WARN("data path is open to other local accounts", log::Field("path", path.string()),
               log::Field("mode", fmt::format("{:04o}", *mode)));
    }
  }
}

// The groups each socket is opened to, read before anything is created so that a name the
// system does not know fails start-up with nothing touched.
struct SocketGroups {
  std::optional<net::SocketGroup> rpc;
  std::optional<net::SocketGroup> events;
  std::optional<net::SocketGroup> metrics;
};

SocketGroups socket_groups_from_env() {
  return {net::socket_group_from_env("ORVO_RPC_SOCKET_GROUP"),
          net::socket_group_from_env("ORVO_EVENTS_SOCKET_GROUP"),
          net::socket_group_from_env("ORVO_METRICS_SOCKET_GROUP")};
}

void open_to(const std::optional<net::SocketGroup>& group, const std::filesystem::path& socket,
             std::string_view what) {
  if (group) net::open_to_group(socket, *group, what);
}

[[noreturn]] void async_main(const CliArgs& args, http::Server& server) {
  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr) {
    try {
      throw std::runtime_error("environment variable not found");
    } catch (...) {
      rethrow_with_context("HOME must be set");
    }
  }
  const SocketGroups groups = socket_groups_from_env();
  ServerPaths paths;
  paths.home = home_env;
  paths.data_dir = data_dir_for(paths.home);
  create_data_dir(paths.data_dir);
  // Held until the process ends. Taken before any socket is touched, so that a second server on
  // this data directory leaves the first one's sockets alone.
  const DataDirLock data_dir_lock(paths.data_dir);
  paths.socket_dir = socket_dir();
  create_dir(paths.socket_dir, "socket directory");

  // Sockets left behind by a killed run; a directory of the same name stays and fails the bind.
  remove_stale_socket(paths.rpc_socket(), "RPC socket");
  remove_stale_socket(paths.events_socket(), "events socket");
  remove_stale_socket(paths.metrics_socket(), "metrics socket");

  server.bind_events_socket(paths.events_socket());
  open_to(groups.events, paths.events_socket(), "events socket");

  std::unique_ptr<db::Db> db;
  try {
    db = db::open(paths.database());
  } catch (...) {
    rethrow_with_context(
        fmt::format("failed to open the database at {}", paths.database().string()));
  }
  LOG_INFO(fmt::format("Database opened at {}", paths.database().string()));

  std::unique_ptr<StorageBackend> storage;
  try {
    storage = build_backend(paths.home);
  } catch (...) {
    rethrow_with_context(
        fmt::format("failed to build the blob store at {}", storage_root_for(paths.home).string()));
  }
  warn_about_open_data_files(paths);
  // Saves that a killed run committed but had not yet moved over their bodies.
  document_bodies::settle_all(*db, *storage);

  auto openrpc =
      std::make_shared<const nlohmann::json>(parse_discovery_document(embedded_openrpc_text()));

  bool dev_mode = false;
  if (args.auth_mode == "dev") {
    dev_mode = true;
    LOG_WARN(
        "Auth mode: DEV (unauthenticated requests allowed). Never use this in production — "
        "pass --auth-mode=proxy or leave unset.");
  } else if (args.auth_mode == "proxy") {
    LOG_INFO("Auth mode: proxy (X-Orvo-User required)");
  } else {
    throw std::runtime_error(
        fmt::format("Invalid --auth-mode '{}': expected 'dev' or 'proxy'", args.auth_mode));
  }

  if (args.seed_dev_users && !dev_mode) {
    throw std::runtime_error(
        "--seed-dev-users is dev-only; either drop the flag or set --auth-mode=dev");
  }

  auto state = std::make_shared<AppState>();
  state->openrpc = std::move(openrpc);
  state->storage = std::move(storage);
  // Start-up's own reads above are not calls, and may take as long as the file needs.
  db->set_read_time_limit(args.read_time_limit);
  state->db = std::move(db);
  state->database_path = paths.database();
  state->blob_root = storage_root_for(paths.home);
  state->dev_mode = dev_mode;
  state->ostrale_auto = args.ostrale_bind && args.ostrale_bind->size() >= 5 &&
                        args.ostrale_bind->starts_with("auto:");

  server.start_events_accept_loop(state->bus);

  if (args.seed_dev_users) seed_dev_fixtures(*state->db);

  server.start_periodic(*state->files, std::chrono::hours(1), [state] {
    run_logged_panic("attachment_cleanup", [&] { cleanup_tick(*state); });
  });

  server.build_router(state);
  // The RPC socket last: once it accepts, a client may count on the others.
  server.bind_metrics_socket(paths.metrics_socket());
  open_to(groups.metrics, paths.metrics_socket(), "metrics socket");
  server.bind_rpc_socket(paths.rpc_socket());
  open_to(groups.rpc, paths.rpc_socket(), "RPC socket");
  LOG_INFO(fmt::format("RPC socket:    unix:{}", paths.rpc_socket().string()));
  LOG_INFO(fmt::format("Events socket: unix:{}", paths.events_socket().string()));
  LOG_INFO(fmt::format("Metrics socket: unix:{}", paths.metrics_socket().string()));

  if (args.ostrale_bind) server.start_tcp_listener(*args.ostrale_bind, paths.tcp_addr_file());

  const int signal = server.serve_until_stop_signal();
  http::stop_gracefully(
      server, signal,
      {paths.database(),
       {paths.rpc_socket(), paths.events_socket(), paths.metrics_socket(), paths.tcp_addr_file()}});
}

// A thousand keep-alive connections need more descriptors than the usual soft limit of 1024;
// the hard limit is what the operator allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The processors this process may run on: a unit's CPUAffinity= or a container's CPU set leaves
// fewer than the machine has, and threads sized for all of them would only queue for the rest.
unsigned usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void print_error(const std::exception& error) {
  const auto chain = error_chain(error);
  // journald files each line on its own.
  const std::string prefix(orvo::log::is_journal_stream(STDERR_FILENO)
                               ? orvo::log::priority_prefix(orvo::log::Level::Error)
                               : "");
  std::string text = prefix + "Error: " + chain.front() + "\n";
  if (chain.size() > 1) {
    text += prefix + "\n" + prefix + "Caused by:\n";
    for (std::size_t i = 1; i < chain.size(); ++i) text += prefix + "    " + chain[i] + "\n";
  }
  std::fputs(text.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that hangs up must end its connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Until the server listens for it (http::Server), a hangup must not end the process either.
  std::signal(SIGHUP, SIG_IGN);
  raise_descriptor_limit();
  orvo::log::init_from_env();
  const auto cli = orvo::parse_cli(argc, argv);
  if (!cli.args) return cli.exit_code;
  try {
    const unsigned processors = usable_processors();
    orvo::http::Server server(processors, processors);
    async_main(*cli.args, server);
  } catch (const std::exception& e) {
    print_error(e);
    return 1;
  }
}
