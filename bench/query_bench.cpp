// orvo_query_bench: message.list (50 newest), message.search and read.unread_counts through a
// running server against the same statements run bare on the database file, sample by sample in
// one run, plus system.ping for the cost of a round trip. Also prints the query plan of the
// unread count.
//
//   HOME=/tmp/orvo-1m orvo_roduzoriri --auth-mode dev &     (over orvo_make_message_db's database)
//   orvo_query_bench --home /tmp/orvo-1m [--samples 1000]
//
// The ratio is the server's p50 over the bare query's p50 plus the ping's p50. The unread count
// is also timed against the statement the server used before it counted index entries, run bare.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_layout.hpp"
#include "bench/vocabulary.hpp"
#include "config/paths.hpp"
#include "db/db.hpp"
#include "e2e/support/http_client.hpp"
#include "tables/message_search.hpp"
#include "tables/messages.hpp"
#include "tables/read_cursors.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Timings {
  std::vector<double> bare_us;
  std::vector<double> server_us;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
  return values[index];
}

template <typename Work>
double time_us(Work&& work) {
  const auto begin = Clock::now();
  work();
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

// Steps through every row and reads its first column, as a handler would before decoding.
std::size_t drain(SQLite::Statement& statement) {
  std::size_t bytes = 0;
  while (statement.executeStep()) bytes += statement.getColumn(0).getString().size();
  statement.reset();
  statement.clearBindings();
  return bytes;
}

class Server {
 public:
  explicit Server(const std::string& socket)
      : client_(orvo::test::HttpClient::unix_socket(socket)) {}

  // One call, timed from the request's first byte sent to the response's last byte received:
  // building the request and decoding the answer are the client's work, not the server's. A
  // JSON-RPC error stops the benchmark, since its timing would mean nothing.
  double call(const std::string& method, const json& params) {
    const std::string request =
        json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}}.dump();
    orvo::test::HttpResponse response;
    const double elapsed = time_us([&] { response = client_.post_rpc(request); });
    const json body = json::parse(response.body, nullptr, false);
    if (response.status != 200 || !body.is_object() || !body.contains("result")) {
      throw std::runtime_error(method + " failed: " + response.body.substr(0, 300));
    }
    return elapsed;
  }

 private:
  orvo::test::HttpClient client_;
  std::uint64_t id_ = 0;
};

// read.unread_counts as it read every unread message row and parsed each one's record. It stays
// here, in no store, on purpose: timing the statement before beside the store's current one is
// what this benchmark is for, and no store keeps a statement the server no longer runs.
constexpr const char* kUnreadCountsBefore =
    "SELECT cm.channel_id, COUNT(m.id) AS unread FROM channel_members cm JOIN channels c ON c.id = "
    "cm.channel_id LEFT JOIN read_cursors rc ON rc.channel_id = cm.channel_id AND rc.user_id = "
    "cm.user_id LEFT JOIN messages m ON m.channel_id = cm.channel_id AND m.id > COALESCE( "
    "CAST(json_extract(rc.data, '$.last_read_msg') AS INTEGER), 0) AND json_extract(m.data, "
    "'$.deleted_at') IS NULL AND (m.thread_id IS NULL OR m.thread_id = 0) WHERE cm.user_id = ?1 "
    "AND c.workspace_id = ?2 AND json_extract(c.data, '$.archived_at') IS NULL GROUP BY "
    "cm.channel_id";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Times list, search and unread counts through the server and bare",
               "orvo_query_bench"};
  std::filesystem::path home;
  int samples = 1000;
  std::int64_t channels = 1000;
  std::int64_t users = 1000;
  app.add_option("--home", home, "HOME of the running server, written by orvo_make_message_db")
      ->required();
  app.add_option("--samples", samples, "Calls of each kind")->check(CLI::PositiveNumber);
  app.add_option("--channels", channels, "Channels the database was written with");
  app.add_option("--users", users, "Users the database was written with");
  CLI11_PARSE(app, argc, argv);

  const auto database_path = orvo::data_dir_for(home) / "collab.db";
  SQLite::Database database(database_path.string(), SQLite::OPEN_READONLY);
  setenv("HOME", home.c_str(), 1);
  Server server(orvo::socket_dir() / "rpc.sock");

  SQLite::Statement list(database, orvo::store::messages::top_level_statement({}));
  const auto search_reader = orvo::db::open_reader(database_path);
  SQLite::Statement unread(database, std::string(orvo::store::read_cursors::kUnreadCounts));
  SQLite::Statement unread_before(database, kUnreadCountsBefore);

  std::printf("query plan of read.unread_counts:\n");
  SQLite::Statement plan(
      database, "EXPLAIN QUERY PLAN " + std::string(orvo::store::read_cursors::kUnreadCounts));
  plan.bind(1, std::int64_t{1});
  plan.bind(2, std::int64_t{1});
  while (plan.executeStep()) std::printf("  %s\n", plan.getColumn(3).getString().c_str());

  const orvo::bench::Vocabulary vocabulary;
  std::mt19937_64 random(11);
  std::map<std::string, Timings> timings;
  std::vector<double> ping_us;
  std::vector<double> unread_before_us;
  constexpr int kWarmUp = 50;
  for (int sample = -kWarmUp; sample < samples; ++sample) {
    const std::int64_t channel =
        1 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(channels));
    const std::int64_t user = orvo::bench::random_member(channel, users, random);
    const std::string& word = vocabulary.word(random() % orvo::bench::Vocabulary::kWords);
    const bool counted = sample >= 0;

    const double ping = server.call("system.ping", json::object());
    auto record = [&](const char* method, double bare, double through_server) {
      if (!counted) return;
      timings[method].bare_us.push_back(bare);
      timings[method].server_us.push_back(through_server);
    };
    record(
        "message.list", time_us([&] {
          list.bind(1, channel);
          list.bind(2, std::int64_t{50});
          drain(list);
        }),
        server.call("message.list", {{"caller_id", user}, {"channel_id", channel}, {"limit", 50}}));
    record("message.search", time_us([&] {
             orvo::store::message_search::find(*search_reader, word, {user, std::nullopt},
                                               orvo::store::message_search::Order::Relevance, 50);
           }),
           server.call("message.search", {{"caller_id", user}, {"query", word}}));
    record("read.unread_counts", time_us([&] {
             unread.bind(1, user);
             unread.bind(2, std::int64_t{1});
             drain(unread);
           }),
           server.call("read.unread_counts", {{"caller_id", user}, {"workspace_id", 1}}));
    const double before = time_us([&] {
      unread_before.bind(1, user);
      unread_before.bind(2, std::int64_t{1});
      drain(unread_before);
    });
    if (counted) {
      ping_us.push_back(ping);
      unread_before_us.push_back(before);
    }
  }

  const double ping_p50 = percentile(ping_us, 0.5);
  std::printf("\n%-20s %10s %10s %10s %10s %8s\n", "method", "bare_p50", "bare_p99", "server_p50",
              "server_p99", "ratio");
  std::printf("%-20s %10s %10s %10.0f %10.0f\n", "system.ping", "", "", ping_p50,
              percentile(ping_us, 0.99));
  for (const auto& [method, t] : timings) {
    const double bare_p50 = percentile(t.bare_us, 0.5);
    const double server_p50 = percentile(t.server_us, 0.5);
    std::printf("%-20s %10.0f %10.0f %10.0f %10.0f %8.2f\n", method.c_str(), bare_p50,
                percentile(t.bare_us, 0.99), server_p50, percentile(t.server_us, 0.99),
                server_p50 / (bare_p50 + ping_p50));
  }
  std::printf(
      "(microseconds; %d samples each; ratio = server p50 / (bare p50 + ping p50), target <= "
      "1.20)\n",
      samples);
  const double before_p50 = percentile(unread_before_us, 0.5);
  const Timings& unread_now = timings["read.unread_counts"];
  std::printf(
      "read.unread_counts against the statement before, bare (p50 %.0f us): bare %.3f, through "
      "the server %.3f (target <= 0.10)\n",
      before_p50, percentile(unread_now.bare_us, 0.5) / before_p50,
      percentile(unread_now.server_us, 0.5) / before_p50);
  return 0;
}
