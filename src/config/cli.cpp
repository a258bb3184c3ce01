/*
 * Declares the server's options with CLI11, parses them and returns either the arguments to run
 * with or just an exit code. While parsing, the options write into local variables and a local
 * CliArgs; the values that need converting are copied over afterwards. Some help texts have a
 * short and a long form, and the choice between them is made before parsing, since an option takes
 * its description when it is added.
 */
#include "config/cli.hpp"

#include <string_view>

#include <CLI/CLI.hpp>

#include "config/build_version.hpp"

namespace orvo {

namespace {

constexpr const char* kAuthModeHelp =
    "Authentication mode. `proxy` requires `X-Orvo-User` (fail-closed, production default); "
    "`dev` allows unauthenticated requests (user picker fallback — NEVER use in production)";

constexpr const char* kSeedHelp =
    "Seed dev-mode fixture data on a FRESH database: 4 users (Alice, Bob, Carol, Dave), one "
    "\"General\" workspace, one `#general` channel with all 4 users added as members. No-op when "
    "the users table is already populated (so restarts don't clobber existing state). Rejected "
    "under `--auth-mode=proxy` — seed data in a proxy-auth deployment would clash with real "
    "orvo_proxy-injected identities and leave ghost rows";

// Starts with a blank line because it is appended to kSeedHelp as a paragraph of its own.
constexpr const char* kSeedLongHelp =
    "\n\nMeant for local development iteration only; integration set-ups provision their data "
    "explicitly.";

constexpr const char* kOstraleHelp =
    "Phase 4: bind a TCP listener for ostrale IPv6 transport. The server extracts `peer.ip()` from "
    "each accepted connection and uses it (D-04) as the device-identity layer, looking up "
    "`device_bindings.user_id` to resolve the caller. The address is cryptographically attested "
    "by the ostrale daemon (D-05) — no userspace HMAC required";

constexpr const char* kOstraleLongHelp =
    "\n\nFormat: `auto:PORT` binds all IPv6 interfaces, IPv6 only, on PORT; otherwise a literal "
    "socket address such as `[4a0:1234::1]:7000` or `127.0.0.1:7000` (IPv6 addresses in square "
    "brackets), bound with address reuse."
    "\n\nPort 0 lets the operating system choose a port; the bound socket address is then written "
    "to `tcp.addr` in the socket directory."
    "\n\nWithout this option the server listens on its Unix sockets only."
    "\n\nA later version will look the overlay address up from the ostrale daemon instead of "
    "requiring a literal address.";

constexpr const char* kReadTimeLimitHelp =
    "How long one read may run, in milliseconds, before it is cut short and its call fails with "
    "an internal error: a reader connection is never held longer";

// `-h` is not matched and so keeps the short texts. What follows "--" is no longer an option, so a
// "--help" there does not count.
bool wants_long_help(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--help") return true;
  }
  return false;
}

}  // namespace

CliOutcome parse_cli(int argc, const char* const* argv) {
  const bool long_help = wants_long_help(argc, argv);
  CLI::App app{"Orvo Roduzoriri — peer-to-peer support and ticketing platform server",
               "orvo_roduzoriri"};
  app.set_version_flag("-V,--version", std::string("orvo_roduzoriri ") + kBuildVersion);

  CliArgs args;
  // CliArgs leaves auth_mode empty, so "proxy" is set here; with no check attached, other text
  // parses too.
  app.add_option("--auth-mode", args.auth_mode, kAuthModeHelp)
      ->envname("COLLAB_AUTH_MODE")
      ->default_val("proxy")
      ->type_name("MODE");
  app.add_flag("--seed-dev-users", args.seed_dev_users,
               long_help ? std::string(kSeedHelp) + kSeedLongHelp : kSeedHelp);
  std::string ostrale_bind;
  auto* ostrale =
      app.add_option("--ostrale-bind", ostrale_bind,
                     long_help ? std::string(kOstraleHelp) + kOstraleLongHelp : kOstraleHelp)
          ->envname("ORVO_RODUZORIRI_OSTRALE_BIND")
          ->type_name("ADDR");
  // Starts from the CliArgs default because capture_default_str shows the variable's current
  // value, 2000, in the help. PositiveNumber turns 0 and negative numbers into usage errors.
  std::chrono::milliseconds::rep read_time_limit_ms = args.read_time_limit.count();
  app.add_option("--read-time-limit-ms", read_time_limit_ms, kReadTimeLimitHelp)
      ->envname("ORVO_RODUZORIRI_READ_TIME_LIMIT_MS")
      ->capture_default_str()
      ->check(CLI::PositiveNumber)
      ->type_name("MS");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests arrive as a ParseError too; exit prints what belongs to each and
    // returns 0 for them, another status for a usage error.
    return {std::nullopt, app.exit(e)};
  }
  // The count includes a value taken from the environment. With neither source the field stays
  // empty, which callers can tell from an address.
  if (ostrale->count() > 0) args.ostrale_bind = ostrale_bind;
  args.read_time_limit = std::chrono::milliseconds(read_time_limit_ms);
  return {std::move(args), 0};
}

}  // namespace orvo
