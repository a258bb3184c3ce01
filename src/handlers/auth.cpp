// Magic-link sign-in: single-use tokens issued for an e-mail address, exchanged for the user's
// identity, and binding the overlay device they were redeemed from.
//
// Tokens never reach the general log, which is widely read and long kept. Each issued token is
// appended to an outbox file in the data directory, readable by the server's user alone, from
// which the operator hands the link to its user; the log only says that a link was issued and
// where it went.

#include "handlers/auth.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "config/paths.hpp"
#include "db/db.hpp"
#include "handlers/families.hpp"
#include "identity/caller_identity.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "util/base64.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "validation/email.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "orvo_roduzoriri_server::handlers::auth";
constexpr std::int64_t kTokenLifetimeSecs = 900;
constexpr std::size_t kTokenBytes = 32;

constexpr std::string_view kFindByAddress =
    "SELECT id FROM users WHERE email = ?1 OR external_id = ?1 OR alias = ?1";
constexpr std::string_view kStoreDigest =
    "UPDATE users SET magic_token_hash = ?1, magic_token_expires_at = ?2 WHERE id = ?3";
constexpr std::string_view kFindByDigest =
    "SELECT id, role, magic_token_hash, magic_token_expires_at FROM users "
    "WHERE magic_token_hash = ?1";
constexpr std::string_view kClearToken =
    "UPDATE users SET magic_token_hash = NULL, magic_token_expires_at = NULL WHERE id = ?1";
constexpr std::string_view kConsumeToken =
    "UPDATE users SET magic_token_hash = NULL, magic_token_expires_at = NULL, "
    "email_verified_at = ?1 WHERE id = ?2";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void fill_random(unsigned char* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got >= 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != ENOSYS) throw_errno("getrandom");
    // Kernels before 3.17 lack the call; the device gives the same pool.
    const Fd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (device.get() < 0) throw_errno("open /dev/urandom");
    while (filled < size) {
      const ssize_t n = ::read(device.get(), out + filled, size - filled);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        throw_errno("read /dev/urandom");
      }
    }
  }
}

RpcError invalid_token() {
  // One message for unknown, used, replaced and expired tokens: a caller learns nothing about
  // which one it held.
  return RpcError::permission_denied("invalid or expired magic-link token");
}

// A required text parameter, trimmed; missing, not a string or blank reads as missing.
std::string required_text(const json& params, const char* key) {
  if (params.is_object()) {
    const auto it = params.find(key);
    if (it != params.end() && it->is_string()) {
      const std::string_view trimmed = trim_white_space(it->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  throw RpcError::invalid_field(fmt::format("{} required", key), key, "missing");
}

// Start-up refuses to run without HOME, so this is the directory that holds collab.db.
std::optional<std::filesystem::path> data_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return data_dir_for(home);
}

// Hands the token to the operator. A failure only warns: the answer must not differ from the
// one for an unknown address, and the user can ask again once the outbox is repaired.
void deliver(std::string_view email, std::int64_t user_id, std::int64_t expires_at,
             const std::string& token) {
  const auto dir = data_dir();
  const std::string path = dir ? magic_link_outbox(*dir).string() : std::string();
  try {
    if (!dir) throw std::runtime_error("HOME is not set");
    const json line{
        {"email", email}, {"expires_at", expires_at}, {"token", token}, {"user_id", user_id}};
    append_to_outbox(*dir, line.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const std::exception& e) {
    ORVO_LOG(log::Level::Warn, kLogTarget, "magic-link outbox write failed",
             log::Field("error", e.what()), log::Field("path", path));
    return;
  }
  ORVO_LOG(log::Level::Info, kLogTarget, "auth: magic-link issued (token written to the outbox)",
           log::Field("email", email), log::Field("user_id", user_id),
           log::Field("expires_at", expires_at), log::Field("delivered_to", path));
}

HandlerResult request_magic_link(AppState& state, json params, const CallContext&) {
  const std::string email = required_text(params, "email");
  // The address rules of stored e-mails minus their length limit and dotted-domain rule: a
  // user may be known by a local name such as "ops@localhost".
  if (!parse_email(email).parts) {
    throw RpcError::invalid_field("email is not a valid address", "email", "invalid_format");
  }
  // Each request replaces the person's pending link and grows the outbox, so an address gets
  // only a few in a while. Counted before the look-up, alike for known and unknown addresses:
  // a refusal tells nothing about who exists. The digest keeps every key the same small size.
  if (const auto retry_after_ms = state.magic_link_limiter.check(hash_token(lower_case(email)))) {
    throw RpcError::rate_limited(*retry_after_ms);
  }
  // Drawn for every request, known address or not, so that both take the same path.
  const std::string token = draw_token();
  const std::string digest = hash_token(token);
  const std::int64_t expires_at = unix_now() + kTokenLifetimeSecs;
  const json answer{{"expires_at", expires_at}, {"token_logged", true}};

  auto conn = state.db->lock();
  std::optional<std::int64_t> user_id;
  try {
    auto stmt = conn->prepare(kFindByAddress);
    stmt.bind(1, email);
    if (stmt.step()) user_id = stmt.int64(0);
  } catch (const std::exception&) {
    // Answered like an unknown address: the answer must not depend on who is asked for.
  }
  if (!user_id) {
    ORVO_LOG(log::Level::Info, kLogTarget,
             "auth: magic-link requested for unknown email (response shape unchanged to prevent "
             "enumeration)",
             log::Field("email", email));
    return answer;
  }
  try {
    conn->prepare(kStoreDigest).bind(1, digest).bind(2, expires_at).bind(3, *user_id).run();
  } catch (const std::exception&) {
    throw RpcError::internal_from_current("auth.request_magic_link: storing the token digest");
  }
  // Still under the lock, so outbox lines for one user come in the order their digests were
  // stored and the last line is always the token that works.
  deliver(email, *user_id, expires_at, token);
  return answer;
}

HandlerResult consume_magic_link(AppState& state, json params, const CallContext& call) {
  const std::string token = required_text(params, "token");
  const std::string digest = hash_token(token);
  const std::int64_t now = unix_now();

  auto conn = state.db->lock();
  struct Pending {
    std::int64_t user_id;
    std::string role;
    std::string digest;
    std::int64_t expires_at;
  };
  std::optional<Pending> pending;
  try {
    auto stmt = conn->prepare(kFindByDigest);
    stmt.bind(1, digest);
    if (stmt.step()) {
      pending = Pending{stmt.int64(0), stmt.text(1), stmt.is_null(2) ? "" : stmt.text(2),
                        stmt.is_null(3) ? 0 : stmt.int64(3)};
    }
  } catch (const std::exception&) {
    throw invalid_token();
  }
  // The statement matched on equality already; comparing again without an early exit keeps
  // the decision itself free of timing differences.
  if (!pending || !digests_equal(pending->digest, digest)) throw invalid_token();

  // The expiry second itself still counts.
  if (pending->expires_at < now) {
    try {
      conn->prepare(kClearToken).bind(1, pending->user_id).run();
    } catch (const std::exception&) {
      throw RpcError::internal_from_current("auth.consume_magic_link: clearing an expired token");
    }
    throw invalid_token();
  }
  try {
    conn->prepare(kConsumeToken).bind(1, now).bind(2, pending->user_id).run();
  } catch (const std::exception&) {
    throw RpcError::internal_from_current("auth.consume_magic_link: consuming the token");
  }

  if (call.peer) {
    write_device_binding(*conn, *call.peer, static_cast<std::uint64_t>(pending->user_id), now);
    // Evicted while the database lock is held (database lock, then cache lock), so the next
    // call from the device reads the new binding.
    state.peer_identity_cache.erase(*call.peer);
  }
  return json{{"email_verified", true}, {"role", pending->role}, {"user_id", pending->user_id}};
}

std::string_view role_text(CallerRole role) {
  switch (role) {
    case CallerRole::Admin:
      return "admin";
    case CallerRole::Support:
      return "support";
    case CallerRole::Customer:
      break;
  }
  return "customer";
}

HandlerResult whoami(AppState&, json, const CallContext& call) {
  if (!call.caller.identity) {
    return json{{"authenticated", false},
                {"device_addr", nullptr},
                {"role", nullptr},
                {"user_id", nullptr}};
  }
  const CallerIdentity& identity = *call.caller.identity;
  return json{{"authenticated", true},
              {"device_addr", identity.device_addr ? json(net::format_ipv6(*identity.device_addr))
                                                   : json(nullptr)},
              {"role", role_text(identity.role)},
              {"user_id", identity.user_id}};
}

// Callable without an identity: these are how a caller gets one, or learns it has none.
constexpr std::array kMethods{
    Method{"auth.request_magic_link", request_magic_link, Access::Open},
    Method{"auth.consume_magic_link", consume_magic_link, Access::Open},
    Method{"auth.whoami", whoami, Access::Open},
};

}  // namespace

std::string draw_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  fill_random(bytes.data(), bytes.size());
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hash_token(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

bool digests_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::filesystem::path outbox_dir(const std::filesystem::path& data_dir) {
  return data_dir / "outbox";
}

std::filesystem::path magic_link_outbox(const std::filesystem::path& data_dir) {
  return outbox_dir(data_dir) / "magic-links.jsonl";
}

void append_to_outbox(const std::filesystem::path& data_dir, std::string_view line) {
  const std::filesystem::path dir = outbox_dir(data_dir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("mkdir " + dir.string());
  // Modes are set on the opened descriptors, so a path swapped in between cannot be the one
  // that is opened up, and they hold whatever the umask or an earlier hand left there.
  const Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) throw_errno("open " + dir.string());
  if (::fchmod(dir_fd.get(), 0700) != 0) throw_errno("chmod " + dir.string());

  const std::string path = magic_link_outbox(data_dir).string();
  // O_NONBLOCK keeps a FIFO planted there from stalling the call; regular files ignore it.
  const Fd fd(::openat(dir_fd.get(), "magic-links.jsonl",
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw_errno("open " + path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw_errno("stat " + path);
  if (!S_ISREG(info.st_mode)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            path + " is not a regular file");
  }
  if (::fchmod(fd.get(), 0600) != 0) throw_errno("chmod " + path);

  // Whole lines through O_APPEND: a reader never sees two tokens run together.
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd.get(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno("write " + path);
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::span<const Method> auth_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
