/*
 * Turns a call's claims into one Caller, trying device address, proxy user and picked id in that
 * order. The first two look-ups ask a cache, then the database, and store an identity they find
 * for later calls. A device that matches nobody falls through to the next claim, whereas a claimed
 * proxy user ends the search, whether it is found, unknown or refused.
 */
#include "identity/resolve.hpp"

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "identity/caller_identity.hpp"
#include "identity/sign_in_name.hpp"
#include "log/log.hpp"
#include "util/echoed_text.hpp"

namespace orvo {

namespace {

std::optional<CallerIdentity> device_identity(const IdentitySources& sources,
                                              const net::Ipv6Bytes& address) {
  if (const auto cached = sources.devices.find(address)) {
    return CallerIdentity{cached->user_id, address, cached->role};
  }
  // Taken before the read: taken after it, the number could already count a change that the read
  // did not see, and the stale answer would pass as current.
  const std::uint64_t seen = sources.devices.generation();
  auto identity = find_identity_by_device(*sources.db.read(), address);
  // Only a hit is stored, so an address without an identity goes to the database on each call.
  if (identity) sources.devices.insert(address, {identity->user_id, identity->role}, seen);
  return identity;
}

ProxyUserMatch proxy_user_identity(const IdentitySources& sources, const std::string& user) {
  if (const auto cached = sources.proxy_users.find(user)) {
    return ProxyUserMatch{CallerIdentity{cached->user_id, std::nullopt, cached->role}, false};
  }
  const std::uint64_t seen = sources.proxy_users.generation();
  auto match = find_identity_by_proxy_user(*sources.db.read(), user);
  if (match.identity) {
    sources.proxy_users.insert(user, {match.identity->user_id, match.identity->role}, seen);
  }
  return match;
}

// The picker's own look-up fails quietly: the named id still acts, as an unknown one does.
std::optional<CallerIdentity> picked_identity(const IdentitySources& sources,
                                              std::uint64_t user_id) {
  try {
    return find_identity_by_id(*sources.db.read(), user_id);
  } catch (const RpcError&) {
    return std::nullopt;
  }
}

// A failed look-up of a claimed caller is logged with what was claimed, and fails the call.
template <typename Claimed, typename Lookup>
auto logged_lookup(const char* message, Claimed&& claimed, Lookup&& lookup) {
  // `claimed` is a callable so that its field is built only when a failure is really logged.
  // Exceptions other than RpcError pass through unchanged and unlogged.
  try {
    return lookup();
  } catch (const RpcError& e) {
    LOG_ERROR(message, log::Field("error", e.text()), claimed());
    throw RpcError::internal({"identity resolution failed", e.detail()});
  }
}

Caller known(const CallerIdentity& identity, bool dev_mode) {
  return Caller{identity.user_id, identity, std::nullopt, dev_mode};
}

}  // namespace

Caller settle_caller(const IdentitySources& sources, const CallerClaims& claims) {
  if (claims.device) {
    const auto identity = logged_lookup(
        "DB error resolving peer_addr",
        [&] { return log::Field("peer", net::format_ipv6(*claims.device)); },
        [&] { return device_identity(sources, *claims.device); });
    if (identity) return known(*identity, sources.dev_mode);
  }
  if (claims.proxy_user) {
    if (!is_sign_in_name(*claims.proxy_user)) {
      LOG_WARN("proxy user name refused: neither a sign-in address nor a name",
               log::Field("bytes", claims.proxy_user->size()));
      throw RpcError::unauthenticated();
    }
    const auto match = logged_lookup(
        "DB error resolving caller_id",
        [&] { return log::Field("user", echoed(*claims.proxy_user)); },
        [&] { return proxy_user_identity(sources, *claims.proxy_user); });
    // Tested before the identity, so an ambiguous name can never settle as one of the users it
    // matches.
    if (match.ambiguous) {
      LOG_WARN("proxy user name matches several users by e-mail or alias: signing in nobody",
               log::Field("user", echoed(*claims.proxy_user)));
      throw RpcError::unauthenticated();
    }
    if (match.identity) return known(*match.identity, sources.dev_mode);
    return Caller{std::nullopt, std::nullopt, claims.proxy_user, sources.dev_mode};
  }
  Caller caller;
  caller.dev_mode = sources.dev_mode;
  // Reached only when no proxy user was claimed. Outside development mode a picked id is ignored,
  // not refused.
  if (sources.dev_mode && claims.picked_user && *claims.picked_user != 0) {
    storable_id(*claims.picked_user, "caller_id");
    // Set before the look-up, so an id without a row leaves a caller with a `user_id` but no
    // `identity`.
    caller.user_id = claims.picked_user;
    caller.identity = picked_identity(sources, *claims.picked_user);
  }
  return caller;
}

}  // namespace orvo
