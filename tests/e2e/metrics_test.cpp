// GET /metrics on rpc.sock: the page moves with the calls made and the events sent, Prometheus's
// own checker and the Python client's parser both accept it, and the TCP listener has no such
// route.

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "events_client.hpp"
#include "helpers.hpp"
#include "server_process.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The page as the Python client reads it: {"types": {family: type},
// "samples": [[name, {label: value}, value], ...]}.
constexpr const char* kPythonReader = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
families = list(text_string_to_metric_families(open(sys.argv[1]).read()))
print(json.dumps({"types": {f.name: f.type for f in families},
                  "samples": [[s.name, s.labels, s.value] for f in families for s in f.samples]}))
)";

// The status stays -1 when the command could not be started or did not exit normally, for example
// when a signal ended it, so neither case can pass for the exit code 0 that the tests ask for.
struct Outcome {
  int status = -1;
  std::string output;  // standard output and error together
};

// Hands the command to the shell, so redirections in it work and the caller must do its own
// quoting. The appended 2>&1 puts error text into the output that failed expectations print.
Outcome run(const std::string& command) {
  Outcome outcome;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  // Reads until fread returns 0, at the end of the output. Draining the pipe before pclose keeps a
  // command with much output from blocking on a full pipe while the test waits for it to exit.
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
    outcome.output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  // pclose gives a wait status, not an exit code: on Linux an exit code of 1 arrives as 256, which
  // WEXITSTATUS turns back into 1.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Each test gets its own fixture and so its own server. The tests read gauges as they stand, while
// counters are compared between two scrapes, which leaves out what the setup itself caused.
class Metrics : public ::testing::Test {
 protected:
  // Static because the constructor calls it while server_ is still being built. Port 0 lets the
  // system pick a free port, so a test that wants the TCP listener has to ask the server for its
  // address.
  static ServerOptions options() {
    ServerOptions options = dev_with_fixtures();
    options.args.insert(options.args.end(), {"--ostrale-bind", "[::1]:0"});
    return options;
  }

  Metrics() : server_(options()) {}

  // Numbers the files page0.txt, page1.txt and so on, so a later scrape does not overwrite an
  // earlier page. The temporary stream is destroyed at the end of its statement, which flushes and
  // closes the file before a command opens it.
  std::string page_file(const std::string& page) {
    const auto path = server_.root() / ("page" + std::to_string(pages_++) + ".txt");
    std::ofstream(path) << page;
    return path.string();
  }

  // Scrapes and reads the page with the Python client's parser.
  json scrape() {
    // The script below goes to the shell in single quotes, so kPythonReader must not contain one.
    // The file path follows it unquoted and becomes sys.argv[1].
    const HttpResponse response = server_.client().request("GET", "/metrics");
    EXPECT_EQ(response.status, 200);
    last_page_ = response.body;
    // Debian's interpreter, which python3-prometheus-client installs into (another python3 may
    // come first on the PATH).
    const Outcome parsed =
        run("/usr/bin/python3 -c '" + std::string(kPythonReader) + "' " + page_file(response.body));
    EXPECT_EQ(parsed.status, 0) << parsed.output;
    return parsed.status == 0 ? json::parse(parsed.output) : json{{"samples", json::array()}};
  }

  // A sample's value; 0 when the page has no such series (it has counted nothing yet).
  static double value(const json& page, const std::string& name,
                      const std::map<std::string, std::string>& labels = {}) {
    // Labels are compared as a whole set, not as a subset: {method} alone does not find a sample
    // that also has a code label, and the default empty map finds a sample without labels.
    for (const auto& sample : page["samples"]) {
      if (sample[0] == name && sample[1] == json(labels)) return sample[2].get<double>();
    }
    return 0;
  }

  // Returns a client that is registered and has no frames waiting. Callers 900 to 949 are distinct
  // from the users the counter test calls as, so these attempts do not spend the budget of user 3.
  std::unique_ptr<EventsClient> subscribe() {
    auto client = std::make_unique<EventsClient>(server_.events_socket().string());
    // The server accepts subscribers asynchronously: publish until one frame arrives.
    bool registered = false;
    for (int attempt = 0; attempt < 50 && !registered; ++attempt) {
      server_.call("typing.relay",
                   {{"caller_id", 900 + attempt}, {"channel_id", 1}, {"kind", "stop"}});
      registered = client->next(100).has_value();
    }
    EXPECT_TRUE(registered);
    // Several attempts may have been published before the first frame arrived. Reading until
    // nothing comes leaves the next frame to be the one the test itself causes.
    while (client->next(100)) {
    }
    return client;
  }

  ServerProcess server_;
  // The raw text of the latest scrape, kept for promtool and for searches that the parsed form
  // cannot answer.
  std::string last_page_;
  int pages_ = 0;
};

TEST_F(Metrics, CountersMoveWithTheCallsAndBothParsersAcceptThePage) {
  auto events = subscribe();
  const json before = scrape();

  auto http = server_.client();
  const auto post = [&](const json& body) { return http.post_rpc(body.dump()).json(); };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(post({{"jsonrpc", "2.0"}, {"id", i}, {"method", "system.ping"}})["result"],
              json({{"pong", true}}));
  }
  // A write-class budget of 60 a minute: the 61st call of user 3 is refused.
  json refused;
  for (int i = 0; i < 61; ++i) {
    refused = post(
        {{"jsonrpc", "2.0"}, {"id", i}, {"method", "system.ping"}, {"params", {{"caller_id", 3}}}});
  }
  EXPECT_EQ(refused["error"]["code"], -32005);
  const json missing_user =
      post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "user.get"}, {"params", {{"id", 999999}}}});
  const int missing_code = missing_user["error"]["code"];
  EXPECT_EQ(post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "no.such\"method"}})["error"]["code"],
            -32601);
  EXPECT_EQ(post({{"jsonrpc", "2.0"}, {"id", 1}})["error"]["code"], -32600);
  EXPECT_TRUE(post({{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "attachment.upload"},
                    {"params", {{"caller_id", 1}, {"filename", "a.txt"}, {"data", "aGVsbG8="}}}})
                  .contains("result"));
  EXPECT_TRUE(
      post({{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "typing.relay"},
            {"params",
             {{"caller_id", 2}, {"channel_id", 1}, {"kind", "start"}, {"user_name", "Bob"}}}})
          .contains("result"));
  EXPECT_THAT(events->next().value_or(""), HasSubstr("typing.start"));

  // The frame is counted once its write completes, just after the subscriber can read it.
  json after;
  for (int attempt = 0; attempt < 50; ++attempt) {
    after = scrape();
    if (value(after, "orvo_events_frames_sent_total") >
        value(before, "orvo_events_frames_sent_total")) {
      break;
    }
  }
  const auto moved = [&](const std::string& name,
                         const std::map<std::string, std::string>& labels) {
    return value(after, name, labels) - value(before, name, labels);
  };
  EXPECT_EQ(moved("orvo_rpc_calls_total", {{"method", "system.ping"}, {"code", "0"}}), 63);
  EXPECT_EQ(moved("orvo_rpc_calls_total", {{"method", "system.ping"}, {"code", "-32005"}}), 1);
  EXPECT_EQ(moved("orvo_rpc_rate_limited_total", {}), 1);
  EXPECT_EQ(moved("orvo_rpc_calls_total",
                  {{"method", "user.get"}, {"code", std::to_string(missing_code)}}),
            1);
  EXPECT_EQ(moved("orvo_rpc_calls_total", {{"method", "unknown"}, {"code", "-32601"}}), 1);
  EXPECT_EQ(moved("orvo_rpc_calls_total", {{"method", "unknown"}, {"code", "-32600"}}), 1);
  EXPECT_EQ(moved("orvo_rpc_calls_total", {{"method", "typing.relay"}, {"code", "0"}}), 1);
  EXPECT_EQ(moved("orvo_rpc_call_duration_seconds_count", {{"method", "system.ping"}}), 64);
  EXPECT_EQ(value(after, "orvo_rpc_call_duration_seconds_bucket",
                  {{"method", "system.ping"}, {"le", "+Inf"}}),
            value(after, "orvo_rpc_call_duration_seconds_count", {{"method", "system.ping"}}));
  EXPECT_GE(moved("orvo_events_frames_sent_total", {}), 1);
  EXPECT_EQ(value(after, "orvo_events_subscribers"), 1);
  EXPECT_EQ(value(after, "orvo_open_connections", {{"listener", "events"}}), 1);
  // This scrape's connection and `http`, still open.
  EXPECT_GE(value(after, "orvo_open_connections", {{"listener", "unix"}}), 2);
  // The upload is the only write: one commit group of one call.
  EXPECT_EQ(moved("orvo_db_commit_groups_total", {}), 1);
  EXPECT_EQ(moved("orvo_db_commit_group_size_sum", {}), 1);
  EXPECT_EQ(moved("orvo_db_commit_flush_seconds_count", {}), 1);
  EXPECT_EQ(moved("orvo_blob_store_size_bytes", {}), 5);
  EXPECT_EQ(moved("orvo_blob_store_files", {}), 1);
  EXPECT_EQ(value(after, "orvo_blob_store_scan_complete"), 1);
  EXPECT_GT(value(after, "orvo_db_size_bytes"), 0);
  EXPECT_GT(value(after, "orvo_db_wal_size_bytes"), 0);
  EXPECT_GT(value(after, "process_resident_memory_bytes"), 0);
  EXPECT_GE(value(after, "process_open_fds"), 5);
  // The processor time is counted in clock ticks (10 ms), which a lean server under a loaded
  // machine may not have used up yet: calls are made until one tick shows.
  json ticked = after;
  for (int i = 0; i < 20000 && value(ticked, "process_cpu_seconds_total") == 0; ++i) {
    post({{"jsonrpc", "2.0"}, {"id", i}, {"method", "rpc.health"}});
    if (i % 500 == 499) ticked = scrape();
  }
  EXPECT_GT(value(ticked, "process_cpu_seconds_total"), 0);
  const double started = value(after, "process_start_time_seconds");
  EXPECT_NEAR(started, static_cast<double>(std::time(nullptr)), 120);
  // Names a client sent never become label values.
  EXPECT_THAT(last_page_, Not(HasSubstr("no.such")));

  const json& types = after["types"];
  for (const auto& [family, type] : std::map<std::string, std::string>{
           {"orvo_rpc_calls", "counter"},
           {"orvo_rpc_call_duration_seconds", "histogram"},
           {"orvo_rpc_rate_limited", "counter"},
           {"orvo_open_connections", "gauge"},
           {"orvo_events_subscribers", "gauge"},
           {"orvo_events_frames_sent", "counter"},
           {"orvo_events_frames_dropped", "counter"},
           {"orvo_db_commit_groups", "counter"},
           {"orvo_db_commit_group_size", "histogram"},
           {"orvo_db_commit_flush_seconds", "histogram"},
           {"orvo_db_size_bytes", "gauge"},
           {"orvo_db_wal_size_bytes", "gauge"},
           {"orvo_blob_store_size_bytes", "gauge"},
           {"process_cpu_seconds", "counter"},
           {"process_max_fds", "gauge"},
           {"process_virtual_memory_bytes", "gauge"},
           {"orvo_build_info", "gauge"},
           {"orvo_http_refusals", "counter"},
           {"orvo_db_write_queue_depth", "gauge"},
           {"orvo_db_write_wait_seconds", "histogram"},
           {"orvo_work_queued", "gauge"},
           {"orvo_work_busy", "gauge"},
           {"orvo_events_ring_frames", "gauge"},
           {"orvo_events_ring_capacity_bytes", "gauge"},
           {"orvo_attachment_cleanup_runs", "counter"},
           {"orvo_blob_trash_purges", "counter"},
       }) {
    EXPECT_EQ(types.value(family, ""), type) << family;
  }

  const Outcome promtool = run("promtool check metrics < " + page_file(last_page_));
  EXPECT_EQ(promtool.status, 0) << promtool.output;
}

// What an operator watches beside the calls: the build, refusals of the HTTP layer, the
// writer's queue, work by kind, the event ring and the cleanup.
TEST_F(Metrics, RefusalsWritesWorkRingAndCleanupShowOnThePage) {
  auto events = subscribe();
  const json before = scrape();

  const auto refused = [&](const std::string& head) {
    auto http = server_.client();
    http.send_raw(head);
    return http.read_response().status;
  };
  const std::string post = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  EXPECT_EQ(refused(post + "Transfer-Encoding: gzip\r\n\r\n"), 501);
  EXPECT_EQ(refused(post + "Transfer-Encoding: chunked, chunked\r\n\r\n"), 400);
  EXPECT_EQ(refused(post + "Content-Length: 3000000\r\n\r\n"), 413);
  auto http = server_.client();
  EXPECT_EQ(http.post_rpc("{").status, 400);
  // Statuses that are not refusals are not counted.
  EXPECT_EQ(http.request("GET", "/no-such-path").status, 404);

  const json upload =
      http.post_rpc(
              json({{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "attachment.upload"},
                    {"params", {{"caller_id", 1}, {"filename", "a.txt"}, {"data", "aGVsbG8="}}}})
                  .dump())
          .json();
  ASSERT_TRUE(upload.contains("result")) << upload.dump();
  // Old enough for the cleanup to take. No store operation back-dates an upload: the column the
  // cleanup reads is written once, when the row is made.
  exec_sql(server_, "UPDATE attachments SET created_at = '2020-01-01 00:00:00'");
  const json cleanup = http.post_rpc(json({{"jsonrpc", "2.0"},
                                           {"id", 2},
                                           {"method", "attachment.cleanup_pending"},
                                           {"params", {{"caller_id", 1}, {"older_than_secs", 0}}}})
                                         .dump())
                           .json();
  EXPECT_EQ(cleanup["result"]["deleted_rows"], 1) << cleanup.dump();
  EXPECT_TRUE(
      server_
          .call("typing.relay",
                {{"caller_id", 2}, {"channel_id", 1}, {"kind", "start"}, {"user_name", "Bob"}})
          .contains("result"));
  EXPECT_TRUE(events->next().has_value());

  const json after = scrape();
  const auto moved = [&](const std::string& name,
                         const std::map<std::string, std::string>& labels) {
    return value(after, name, labels) - value(before, name, labels);
  };
  // The build the binary names itself by, as --version prints it.
  ServerOptions asked;
  asked.args = {"--version"};
  asked.wait_ready = false;
  ServerProcess version_of(asked);
  ASSERT_EQ(version_of.wait_exit(), 0);
  std::string version = version_of.stdout_text();
  version = version.substr(version.find(' ') + 1);
  version = version.substr(0, version.find('\n'));
  EXPECT_NE(version.find("+git"), std::string::npos) << version;
  EXPECT_EQ(value(after, "orvo_build_info", {{"version", version}}), 1);

  EXPECT_EQ(moved("orvo_http_refusals_total", {{"status", "400"}}), 2);
  EXPECT_EQ(moved("orvo_http_refusals_total", {{"status", "413"}}), 1);
  EXPECT_EQ(moved("orvo_http_refusals_total", {{"status", "501"}}), 1);
  EXPECT_EQ(moved("orvo_http_refusals_total", {{"status", "429"}}), 0);
  EXPECT_EQ(moved("orvo_http_refusals_total", {{"status", "503"}}), 0);
  EXPECT_THAT(last_page_, Not(HasSubstr("status=\"404\"")));

  // Three writes: the upload, the cleanup's removal and its activity row.
  EXPECT_EQ(moved("orvo_db_write_wait_seconds_count", {}), 3);
  EXPECT_EQ(value(after, "orvo_db_write_queue_depth"), 0);

  // This scrape is the only work running: it renders the page on a file thread.
  for (const std::string kind : {"io", "read", "write", "file"}) {
    EXPECT_EQ(value(after, "orvo_work_busy", {{"kind", kind}}), kind == "file" ? 1 : 0) << kind;
    EXPECT_EQ(value(after, "orvo_work_queued", {{"kind", kind}}), 0) << kind;
  }

  EXPECT_GE(moved("orvo_events_ring_frames", {}), 1);
  EXPECT_GT(value(after, "orvo_events_ring_bytes"), 0);
  EXPECT_EQ(value(after, "orvo_events_ring_capacity_frames"), 1024);
  EXPECT_EQ(value(after, "orvo_events_ring_capacity_bytes"), 64 * 1024 * 1024);

  EXPECT_EQ(moved("orvo_attachment_cleanup_runs_total", {{"outcome", "done"}}), 1);
  EXPECT_EQ(moved("orvo_attachment_cleanup_runs_total", {{"outcome", "failed"}}), 0);
  EXPECT_EQ(moved("orvo_attachment_cleanup_deleted_rows_total", {}), 1);
  EXPECT_EQ(moved("orvo_attachment_cleanup_removed_files_total", {}), 1);
  // The trash is purged hourly only; the series are there from the start.
  for (const std::string outcome : {"done", "deferred", "failed"}) {
    EXPECT_EQ(value(after, "orvo_blob_trash_purges_total", {{"outcome", outcome}}), 0);
  }
  EXPECT_THAT(last_page_, HasSubstr("\norvo_blob_trash_purged_files_total 0\n"));

  const Outcome promtool = run("promtool check metrics < " + page_file(last_page_));
  EXPECT_EQ(promtool.status, 0) << promtool.output;
}

TEST_F(Metrics, ServedAsTheTextFormatOnTheUnixSocketOnly) {
  auto http = server_.client();
  const HttpResponse get = http.request("GET", "/metrics");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(get.body, HasSubstr("# TYPE orvo_rpc_calls_total counter\n"));
  // Sent on the connection that served the GET and followed by a POST, so the HEAD answer must
  // leave nothing unread that would be taken for the next response.
  const HttpResponse head = http.request("HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(http.request("POST", "/metrics").status, 405);

  auto tcp = HttpClient::tcp("::1", port_of(wait_tcp_addr(server_)));
  // POST gets 404 here but 405 on the Unix socket: for this listener the path does not exist,
  // whatever the method.
  for (const char* method : {"GET", "HEAD", "POST"}) {
    const HttpResponse response = tcp.request(method, "/metrics");
    EXPECT_EQ(response.status, 404) << method;
    EXPECT_EQ(response.body, "") << method;
  }
  // The same connection still serves what the TCP listener does serve.
  EXPECT_EQ(tcp.request("GET", "/health").status, 200);
}

}  // namespace
}  // namespace orvo::test
