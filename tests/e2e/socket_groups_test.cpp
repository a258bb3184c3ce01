// The sockets as other local accounts see them: metrics.sock answers the operator's routes and
// nothing else, and each socket is opened to the group its setting names, or to nobody.

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Tests wait for this text, not just for readiness, before they look at a socket: the lines that
// announce the sockets may come a little after the server first answers.
constexpr const char* kSocketsAnnounced = "Metrics socket: unix:";
// Serves both as the account a server is started under and, compared with a gid, as the one group
// to pass over when a foreign group is picked.
constexpr uid_t kNobody = 65534;
constexpr const char* kSettings[] = {"ORVO_METRICS_SOCKET_GROUP", "ORVO_RPC_SOCKET_GROUP",
                                     "ORVO_EVENTS_SOCKET_GROUP"};

// Builds the path only, so it also works once the server has ended. Its signature is that of
// Case::socket below, which lets the table name it directly.
fs::path metrics_socket(const ServerProcess& server) {
  return server.socket_dir() / "metrics.sock";
}

struct Owner {
  gid_t gid = 0;
  unsigned mode = 0;
};

// A failed stat is recorded without ending the test, and the zeroed struct then gives gid 0 and
// mode 0. The mask drops the file type bits, so a socket's 0140660 becomes 0660.
Owner owner_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {info.st_gid, info.st_mode & 07777};
}

// Groups this process may give a file to, its own effective group left out: any group when it
// runs as root, else its supplementary groups.
std::vector<group> other_groups() {
  std::vector<group> found;
  // A null entry is a gid with no line in the group database. The process's own group is left out
  // because unopened sockets carry it already, so a socket given to it would look unchanged.
  const auto keep = [&](const group* entry) {
    if (entry != nullptr && entry->gr_gid != ::getegid()) found.push_back(*entry);
  };
  if (::geteuid() == 0) {
    ::setgrent();
    while (const group* entry = ::getgrent()) keep(entry);
    ::endgrent();
  } else {
    // With size 0 getgroups only returns the count, and the second call fills the list. Each max
    // turns a failure's -1 into 0, which would otherwise become a huge size in the cast.
    std::vector<gid_t> ids(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    ids.resize(static_cast<std::size_t>(
        std::max(::getgroups(static_cast<int>(ids.size()), ids.data()), 0)));
    for (const gid_t id : ids) keep(::getgrgid(id));
  }
  return found;
}

// Falls back to the number when the gid has no name, so a failed comparison still shows which
// group was found.
std::string name_of(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

TEST(MetricsSocket, AnswersTheOperatorsRoutesAndNothingElse) {
  const ServerProcess server(proxy_mode());
  ASSERT_TRUE(server.wait_for_log(kSocketsAnnounced)) << server.stdout_text();
  auto metrics = HttpClient::unix_socket(metrics_socket(server).string());

  const auto page = metrics.request("GET", "/metrics");
  EXPECT_EQ(page.status, 200);
  // The connection that fetches the page is itself the one being counted, so this holds only while
  // a single client is connected here.
  EXPECT_THAT(page.body, HasSubstr("orvo_open_connections{listener=\"metrics\"} 1"));
  const auto ready = metrics.request("GET", "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready");
  EXPECT_EQ(metrics.request("GET", "/health").json()["status"], "ok");
  EXPECT_EQ(metrics.request("HEAD", "/metrics").status, 200);
  // A known route with the wrong method gives 405, unlike the unknown routes below, which give
  // 404.
  EXPECT_EQ(metrics.request("POST", "/metrics").status, 405);

  struct Refused {
    const char* method;
    const char* target;
  };
  // Every other route of rpc.sock: a call here would be believed to come through the proxy.
  for (const auto& [method, target] :
       {Refused{"POST", "/rpc"}, Refused{"GET", "/rpc"}, Refused{"GET", "/openrpc.json"},
        Refused{"GET", "/.well-known/orvoservice.json"}, Refused{"GET", "/api/attachment/1"},
        Refused{"GET", "/nothing"}}) {
    // The user header and the well-formed ping are sent with each request, so that a 404 shows a
    // route that is not there, not a call turned down for lacking a name or a body.
    const auto answer = metrics.request(method, target, {{"X-Orvo-User", "alice@orvo.test"}},
                                        R"({"jsonrpc":"2.0","id":1,"method":"system.ping"})");
    EXPECT_EQ(answer.status, 404) << method << " " << target;
    EXPECT_EQ(answer.body, "") << method << " " << target;
  }
}

TEST(MetricsSocket, IsTakenOverAfterAKillAndRemovedByAStop) {
  // Declared before both servers, so the directory outlives them and the second one meets whatever
  // the killed one left in it.
  const TempDir dir;
  {
    ServerProcess killed({}, &dir);
    ASSERT_TRUE(killed.wait_for_log(kSocketsAnnounced)) << killed.stdout_text();
    killed.kill();
  }
  ServerProcess server({}, &dir);
  ASSERT_TRUE(server.wait_for_log(kSocketsAnnounced)) << server.stdout_text();
  // An answer is asked for because a leftover socket file would also exist, with nobody listening
  // behind it.
  EXPECT_EQ(
      HttpClient::unix_socket(metrics_socket(server).string()).request("GET", "/health").status,
      200);

  // The signal goes to the pid directly, since an orderly stop is wanted here: exit code 0 and the
  // socket file gone.
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait_exit(), 0) << server.stderr_text();
  EXPECT_FALSE(fs::exists(metrics_socket(server)));
}

TEST(SocketGroups, WithoutSettingsOnlyTheServersAccountMayConnect) {
  // An empty value must count as no setting at all, and not as a group whose name is empty.
  ServerOptions empty_settings;
  for (const char* variable : kSettings) empty_settings.env[variable] = "";
  for (const ServerOptions& options : {ServerOptions{}, empty_settings}) {
    SCOPED_TRACE(options.env.empty() ? "unset" : "empty");
    // Optional, so that the server can be built inside the umask block and live on after it.
    std::optional<ServerProcess> server;
    {
      // A child process inherits the umask in force when it starts, so the guard has to be in
      // place around emplace.
      const Umask usual_for_the_unit(077);
      server.emplace(options);
    }
    ASSERT_TRUE(server->wait_for_log(kSocketsAnnounced)) << server->stdout_text();
    for (const fs::path& socket :
         {server->rpc_socket(), server->events_socket(), metrics_socket(*server)}) {
      const Owner owner = owner_of(socket);
      EXPECT_EQ(owner.gid, ::getegid()) << socket;
      // A bind under umask 077 leaves 0777 less 077, which is 0700: no access for the group or for
      // others.
      EXPECT_EQ(owner.mode, 0700u) << socket;
    }
  }
}

TEST(SocketGroups, EachSettingGivesItsSocketToTheNamedGroupWithMode0660) {
  const auto groups = other_groups();
  // An account with too few supplementary groups cannot hand its sockets to another group, which
  // says nothing about the server, so the test is skipped.
  if (groups.size() < 2) GTEST_SKIP() << "needs two groups besides this process's own";
  const std::string first = groups[0].gr_name;
  const std::string second = groups[1].gr_name;
  struct Case {
    const char* variable;
    std::string group;
    // A plain function pointer: metrics_socket and the lambdas below, which capture nothing, all
    // convert to it.
    fs::path (*socket)(const ServerProcess&);
  };
  const std::vector<Case> cases{
      {"ORVO_METRICS_SOCKET_GROUP", first, metrics_socket},
      {"ORVO_RPC_SOCKET_GROUP", second,
       [](const ServerProcess& server) { return server.rpc_socket(); }},
      {"ORVO_EVENTS_SOCKET_GROUP", first,
       [](const ServerProcess& server) { return server.events_socket(); }},
  };
  // One socket opened at a time, so that each setting is seen to reach its own socket only.
  for (const auto& opened : cases) {
    SCOPED_TRACE(opened.variable);
    ServerOptions options;
    options.env[opened.variable] = opened.group;
    std::optional<ServerProcess> server;
    {
      const Umask usual_for_the_unit(077);
      server.emplace(options);
    }
    ASSERT_TRUE(server->wait_for_log(kSocketsAnnounced)) << server->stdout_text();
    for (const auto& other : cases) {
      const Owner owner = owner_of(other.socket(*server));
      // Both loops take references into the same vector, so equal addresses mean the same row.
      // Copies would never match, and the opened socket would be checked as a closed one.
      if (&other == &opened) {
        EXPECT_EQ(name_of(owner.gid), opened.group) << other.variable;
        // Umask 077 alone would leave no group bits, so 0660 shows that the server sets the mode
        // itself.
        EXPECT_EQ(owner.mode, 0660u) << other.variable;
      } else {
        EXPECT_EQ(owner.gid, ::getegid()) << other.variable;
        EXPECT_EQ(owner.mode, 0700u) << other.variable;
      }
    }
  }
}

TEST(SocketGroups, AnUnknownGroupEndsStartUpBeforeAnySocketIsMade) {
  for (const char* variable : kSettings) {
    SCOPED_TRACE(variable);
    ServerOptions options;
    options.env[variable] = "orvo-no-such-group";
    // This server never becomes ready; the test waits for its exit instead.
    options.wait_ready = false;
    ServerProcess server(options);
    EXPECT_EQ(server.wait_exit(), 1);
    // The closing newline pins the variable's name as the end of the line, so the message must
    // name exactly the setting at fault.
    EXPECT_THAT(
        server.stderr_text(),
        HasSubstr(std::string("Error: unknown group 'orvo-no-such-group' in ") + variable + "\n"));
    // Neither directory exists once the process has ended, so the group names are resolved before
    // anything is created on disk.
    EXPECT_FALSE(fs::exists(server.socket_dir()));
    EXPECT_FALSE(fs::exists(server.data_dir()));
  }
}

// Without privileges a file can only be given to one's own groups.
TEST(SocketGroups, AGroupTheServersAccountIsNotInEndsStartUpNamingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the server as another account";
  const auto groups = other_groups();
  const auto foreign = std::find_if(groups.begin(), groups.end(),
                                    [](const group& entry) { return entry.gr_gid != kNobody; });
  // Has to end the test here, as the next line reads through the iterator.
  ASSERT_NE(foreign, groups.end());
  const std::string name = foreign->gr_name;
  ServerOptions options;
  options.env["ORVO_METRICS_SOCKET_GROUP"] = name;
  options.account = kNobody;
  options.wait_ready = false;
  ServerProcess server(options);
  EXPECT_EQ(server.wait_exit(), 1);
  // The first line names the socket, its path and the group; the system's own reason follows,
  // indented under "Caused by:".
  EXPECT_THAT(server.stderr_text(),
              HasSubstr("Error: failed to open the metrics socket at " +
                        metrics_socket(server).string() + " to group '" + name +
                        "' (the server's account must be a member)\n\nCaused by:\n"
                        "    Operation not permitted"));
  EXPECT_FALSE(fs::exists(server.rpc_socket()));
}

}  // namespace
}  // namespace orvo::test
