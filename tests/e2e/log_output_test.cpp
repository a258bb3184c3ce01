// What the server's standard output looks like to a log collector: journald's priority
// prefixes, JSON lines, colour only on a terminal, and warnings about log settings that do not
// parse.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Runs real server processes under chosen environment settings and checks the text they leave on
// standard output and standard error. For the journald tests, the output file is created first so
// that its device and inode can go into JOURNAL_STREAM, and the directory holding it is then
// handed to ServerProcess. Priority prefixes are expected when that id names the stream being
// written, and not when it names another file. The other tests vary the log level, format or
// colour settings, each on a server of its own.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value JOURNAL_STREAM would hold for the file, made here so that its inode is known.
std::string stream_id_of_new_file(const std::filesystem::path& path) {
  // The unnamed stream closes at once, but opening it creates the file, so stat has an inode to
  // read.
  std::ofstream{path};
  struct stat status {};
  // A gtest ASSERT needs a function returning void, so a failure here is thrown instead.
  if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("stat failed");
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// A dev-mode server that has written a line at each level: the dev-mode warning at start, info
// lines at start and per call, a debug line for an ignored header and an error for bad HTTP.
std::string log_of_every_level(const std::string& journal_stream_file) {
  TempDir dir;
  const std::string stream_id = stream_id_of_new_file(dir.path() / journal_stream_file);
  // Both files exist together, so their inodes differ. When the caller chose stderr.log, this only
  // reopens that file, which keeps its inode, and stream_id stays valid.
  stream_id_of_new_file(dir.path() / "stderr.log");
  ServerOptions options;
  options.env["JOURNAL_STREAM"] = stream_id;
  // Declared after dir, so the process object is destroyed before the directory it writes into.
  ServerProcess server(options, &dir);
  server.call("system.ping", nlohmann::json::object(), {{"X-Orvo-User", "alice"}});
  auto http = server.client();
  http.send_raw("THIS IS NOT HTTP\r\n\r\n");
  // The raw bytes get no awaited reply, so without this wait the log could be read before its
  // ERROR line is there.
  EXPECT_TRUE(server.wait_for_log("HTTP connection error: "));
  return server.stdout_text();
}

TEST(LogOutput, UnderJournaldEachLineStartsWithItsPriority) {
  // These are the syslog severities: 3 error, 4 warning, 6 informational, 7 debug.
  const std::map<std::string, std::string> prefix_of_level{
      {"ERROR", "<3>"}, {"WARN", "<4>"}, {"INFO", "<6>"}, {"DEBUG", "<7>"}};
  const auto lines = lines_of(log_of_every_level("stdout.log"));
  std::set<std::string> levels;
  for (const auto& line : lines) {
    std::smatch match;
    // The whole line must match: group 1 is the prefix, then the timestamp, padding and the level
    // as group 2. A line beginning "<6>", a timestamp and "INFO" yields "<6>" and "INFO".
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"((<\d>)\S+ +([A-Z]+) .*)"))) << line;
    // A level missing from the map makes at() throw, which fails the test too.
    EXPECT_EQ(match[1], prefix_of_level.at(match[2])) << line;
    levels.insert(match[2]);
  }
  // The loop passes even if a level never appears; this catches that. A set iterates in sorted
  // order, hence the alphabetical list.
  EXPECT_THAT(levels, ElementsAre("DEBUG", "ERROR", "INFO", "WARN"));
}

TEST(LogOutput, JournalStreamOfAnotherFileGivesNoPrefix) {
  // A child of a service inherits JOURNAL_STREAM while writing somewhere else.
  const auto lines = lines_of(log_of_every_level("stderr.log"));
  // An empty log would pass the loop below without checking anything.
  ASSERT_THAT(lines, Not(IsEmpty()));
  for (const auto& line : lines) EXPECT_THAT(line, MatchesRegex("[0-9]{4}-.*"));
}

TEST(LogOutput, StartUpFailureUnderJournaldIsFiledAsAnError) {
  TempDir dir;
  // A directory occupies the socket's path, so the bind fails and start-up ends with an error.
  std::filesystem::create_directories(dir.path() / "orvo_roduzoriri/rpc.sock");
  ServerOptions options;
  // The process exits without ever becoming ready, so there is nothing to wait for.
  options.wait_ready = false;
  options.env["JOURNAL_STREAM"] = stream_id_of_new_file(dir.path() / "stderr.log");
  ServerProcess server(options, &dir);
  ASSERT_EQ(server.wait_exit(), 1);
  const std::string errors = server.stderr_text();
  EXPECT_THAT(errors, StartsWith("<3>Error: failed to bind the RPC socket at"));
  // journald files each line as its own entry, so continuation lines need the prefix as well.
  EXPECT_THAT(errors, HasSubstr("\n<3>Caused by:\n<3>    "));
  for (const auto& line : lines_of(errors)) EXPECT_THAT(line, StartsWith("<3>"));
}

TEST(LogOutput, JsonFormatWritesOneObjectPerLine) {
  ServerOptions options;
  options.env["ORVO_LOG_FORMAT"] = "json";
  options.env["ORVO_LOG"] = "info";
  ServerProcess server(options);
  rpc_raw(server, R"({"method":"system.ping","id":"a\"b","params":{"caller_id":3}})");
  rpc_raw(server, R"({"method":"no.such","id":7})");

  // ordered_json keeps keys as written; plain json would sort them and hide a wrong order.
  std::vector<nlohmann::ordered_json> events;
  for (const auto& line : lines_of(server.stdout_text())) {
    // parse throws on text that is not one complete JSON value, so a stray plain line fails the
    // test.
    events.push_back(nlohmann::ordered_json::parse(line));
    const auto& event = events.back();
    std::vector<std::string> keys;
    for (const auto& [key, value] : event.items()) keys.push_back(key);
    // Stops here on a missing key, because operator[] on a const object must not be given an
    // absent one.
    ASSERT_THAT(keys, ElementsAre("time", "level", "target", "message", "fields")) << line;
    EXPECT_THAT(
        event["time"].get<std::string>(),
        MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z)"));
    EXPECT_THAT(event["target"].get<std::string>(), StartsWith("orvo_roduzoriri_server"));
    EXPECT_TRUE(event["fields"].is_object()) << line;
  }
  const auto auth_mode = std::find_if(events.begin(), events.end(), [](const auto& event) {
    return event["message"].template get<std::string>().starts_with("Auth mode: DEV");
  });
  ASSERT_NE(auth_mode, events.end());
  EXPECT_EQ((*auth_mode)["level"], "warn");
  EXPECT_EQ((*auth_mode)["fields"], nlohmann::ordered_json::object());

  std::vector<nlohmann::ordered_json> dispatched;
  for (const auto& event : events) {
    if (event["message"] == "rpc.dispatch") dispatched.push_back(event["fields"]);
  }
  ASSERT_THAT(dispatched, SizeIs(2));
  // Numbers stay numbers; the fields keep the order of the text line.
  const auto duration = dispatched[0]["rpc.duration_ms"];
  EXPECT_TRUE(duration.is_number_unsigned());
  // The duration differs from run to run, so the logged value is copied into the expected object.
  // Comparing dumps checks order and type together: a caller id of "3" would not equal 3.
  EXPECT_EQ(dispatched[0].dump(), nlohmann::ordered_json({{"rpc.method", "system.ping"},
                                                          {"rpc.duration_ms", duration},
                                                          {"rpc.status", "ok"},
                                                          {"rpc.caller_id", 3},
                                                          {"rpc.id", "a\"b"}})
                                      .dump());
  EXPECT_EQ(dispatched[1]["rpc.error_code"], -32601);
  EXPECT_EQ(dispatched[1]["rpc.id"], 7);
}

TEST(LogOutput, NoColourWhenStandardOutputIsNotATerminal) {
  ServerOptions options;
  // With no value for NO_COLOR, the lack of colour has to come from the output not being a
  // terminal.
  options.env["NO_COLOR"] = std::nullopt;
  ServerProcess server(options);
  server.call("system.ping");
  const std::string log = server.stdout_text();
  EXPECT_THAT(log, HasSubstr("rpc.dispatch"));
  EXPECT_THAT(log, Not(HasSubstr("\x1b[")));
}

TEST(LogOutput, LogSettingsThatDoNotParseAreStartUpWarnings) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string warning;  // empty: none
    bool info_lines;
  };
  // In "info, =debug,x=," the pieces are info, =debug, x= and an empty one. Only =debug and x= are
  // reported; the trailing comma is accepted. Values containing "=" appear quoted, while off,nope
  // does not.
  const std::vector<Case> cases{
      // Nothing valid: errors only, and still the warning.
      {{{"ORVO_LOG", "loud"}},
       "WARN orvo_roduzoriri_server: ignoring ORVO_LOG directives that do not parse "
       "directives=loud value=loud",
       false},
      {{{"ORVO_LOG", "off,nope"}},
       "WARN orvo_roduzoriri_server: ignoring ORVO_LOG directives that do not parse "
       "directives=nope value=off,nope",
       false},
      // The directives that parse still apply.
      {{{"ORVO_LOG", "info, =debug,x=,"}},
       "WARN orvo_roduzoriri_server: ignoring ORVO_LOG directives that do not parse "
       R"(directives="=debug,x=" value="info, =debug,x=,")",
       true},
      {{{"ORVO_LOG", "info"}, {"ORVO_LOG_FORMAT", "xml"}},
       "WARN orvo_roduzoriri_server: ignoring ORVO_LOG_FORMAT that does not parse; writing text "
       "value=xml",
       true},
      {{{"ORVO_LOG", ""}}, "", false},
      {{{"ORVO_LOG", "info,"}, {"ORVO_LOG_FORMAT", "text"}}, "", true},
  };
  for (const auto& [env, warning, info_lines] : cases) {
    SCOPED_TRACE(env.at("ORVO_LOG").value_or("unset"));
    ServerOptions options;
    options.env = env;
    ServerProcess server(options);
    const std::string log = server.stdout_text();
    // The dev-mode notice is a WARN line too, so the filter also names ORVO_LOG.
    const auto warnings = log_lines(log, {"WARN", "ORVO_LOG"});
    if (warning.empty()) {
      EXPECT_THAT(warnings, IsEmpty()) << log;
    } else {
      ASSERT_THAT(warnings, SizeIs(1)) << log;
      EXPECT_THAT(warnings[0], HasSubstr(warning));
      // The warning must be the very first line of the log.
      EXPECT_THAT(log, StartsWith(warnings[0]));
    }
    EXPECT_EQ(log_lines(log, {" INFO "}).empty(), !info_lines) << log;
  }
}

}  // namespace
}  // namespace orvo::test
