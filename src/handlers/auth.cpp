// Magic-link sign-in: single-use tokens issued for an e-mail address, exchanged for the user's
// identity, and binding the overlay device they were redeemed from.
//
// Tokens never reach the general log, which is widely read and long kept. Each issued token is
// appended to an outbox file in the data directory, readable by the server's user alone, from
// which the operator hands the link to its user; the log only says that a link was issued and
// where it went.

#include <array>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "config/paths.hpp"
#include "db/db.hpp"
#include "domain/magic_links.hpp"
#include "domain/sign_in_requester.hpp"
#include "handlers/families.hpp"
#include "handlers/write_unit.hpp"
#include "identity/caller_identity.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "tables/sign_in_tokens.hpp"
#include "tables/users.hpp"
#include "util/echoed_text.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "validation/email.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "orvo_roduzoriri_server::handlers::auth";
constexpr std::int64_t kTokenLifetimeSecs = 900;
// Links a requester asked for that still work, per user: a few, so that a user who asks again
// before the first arrives can use either, and a flood cannot pile them up.
constexpr std::int64_t kLiveTokensPerRequester = 3;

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
           log::Field("email", echoed(email)), log::Field("user_id", user_id),
           log::Field("expires_at", expires_at), log::Field("delivered_to", path));
}

Async<HandlerResult> request_magic_link(AppState& state, json params, const CallContext& call) {
  const std::string email = required_text(params, "email");
  // The address rules of stored e-mails minus their length limit and dotted-domain rule: a
  // user may be known by a local name such as "ops@localhost".
  if (!parse_email(email).parts) {
    throw RpcError::invalid_field("email is not a valid address", "email", "invalid_format");
  }
  // Each request grows the outbox and may push out one of the requester's earlier links, so an
  // address gets only a few in a while from one requester; others keep their own allowance.
  // Counted before the look-up, alike for known and unknown addresses: a refusal tells nothing
  // about who exists. A requester holds no line break, so the key splits one way only; the
  // digest keeps every key the same small size.
  const std::string requester = sign_in_requester(call.tcp_peer);
  if (const auto retry_after_ms =
          state.magic_link_limiter.check(hash_token(requester + '\n' + lower_case(email)))) {
    throw RpcError::rate_limited(*retry_after_ms);
  }
  // Drawn for every request, known address or not, so that both take the same path.
  const std::string token = draw_token();
  const std::string digest = hash_token(token);
  const std::int64_t now = unix_now();
  const std::int64_t expires_at = now + kTokenLifetimeSecs;
  const json answer{{"expires_at", expires_at}, {"token_logged", true}};

  co_return co_await write_unit(state, call, [&](db::Conn& conn) -> HandlerResult {
    std::optional<std::int64_t> user_id;
    try {
      user_id = store::users::find_id_by_address(conn, email);
    } catch (const std::exception&) {
      // Answered like an unknown address: the answer must not depend on who is asked for.
    }
    if (!user_id) {
      ORVO_LOG(log::Level::Info, kLogTarget,
               "auth: magic-link requested for unknown email (response shape unchanged to prevent "
               "enumeration)",
               log::Field("email", echoed(email)));
      return answer;
    }
    try {
      store::sign_in_tokens::add(conn, {digest, *user_id, requester, expires_at}, now,
                                 kLiveTokensPerRequester);
    } catch (const std::exception&) {
      throw RpcError::internal_from_current("auth.request_magic_link: storing the token digest");
    }
    // Still on the writer, so outbox lines for one user come in the order their digests were
    // stored and the last lines are the tokens that work. (Should the commit then fail, the
    // call fails and the line names a link that never worked.)
    deliver(email, *user_id, expires_at, token);
    return answer;
  });
}

Async<HandlerResult> consume_magic_link(AppState& state, json params, const CallContext& call) {
  const std::string token = required_text(params, "token");
  const std::string digest = hash_token(token);
  const std::int64_t now = unix_now();

  // Nothing when the token is refused: an expired one is still cleared, so the unit must succeed.
  const std::optional<json> consumed =
      co_await write_unit(state, call, [&](db::Conn& conn) -> std::optional<json> {
        std::optional<store::sign_in_tokens::Pending> pending;
        try {
          pending = store::sign_in_tokens::find(conn, digest);
        } catch (const std::exception&) {
          throw invalid_token();
        }
        // The statement matched on equality already; comparing again without an early exit keeps
        // the decision itself free of timing differences.
        if (!pending || !digests_equal(pending->digest, digest)) throw invalid_token();

        // The expiry second itself still counts.
        if (pending->expires_at < now) {
          try {
            store::sign_in_tokens::remove(conn, digest);
          } catch (const std::exception&) {
            throw RpcError::internal_from_current(
                "auth.consume_magic_link: clearing an expired token");
          }
          return std::nullopt;
        }
        // Signing in ends every link of the user, whoever asked for it: one link is all it takes.
        try {
          store::sign_in_tokens::end_all_of(conn, pending->user_id);
          store::users::mark_verified(conn, pending->user_id, now);
        } catch (const std::exception&) {
          throw RpcError::internal_from_current("auth.consume_magic_link: consuming the token");
        }

        if (call.peer) {
          write_device_binding(conn, *call.peer, static_cast<std::uint64_t>(pending->user_id), now);
        }
        return json{
            {"email_verified", true}, {"role", pending->role}, {"user_id", pending->user_id}};
      });
  if (!consumed) throw invalid_token();
  // Evicted once the binding is committed, so the next call from the device reads it.
  if (call.peer) state.peer_identity_cache.erase(*call.peer);
  co_return *consumed;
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
    Method{"auth.request_magic_link", request_magic_link,
           "Issues a single-use sign-in token for the user with this e-mail, alias or external id, "
           "valid for 15 minutes, and writes it to the operator's outbox."}
        .open(),
    Method{"auth.consume_magic_link", consume_magic_link,
           "Exchanges a sign-in token for its user's identity; the token is used up together with "
           "every other token of that user, and the user's e-mail counts as verified."}
        .open(),
    Method{"auth.whoami", whoami,
           "The identity the server resolved for this call, from the device address or the proxy "
           "header."}
        .open()
        .only_reads(),
};

}  // namespace

std::span<const Method> auth_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
