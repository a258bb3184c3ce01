// orvo_make_message_db: writes a large, realistic database for the query benchmarks: one
// workspace, U users, C channels, each user a member of every fifth channel (U/5 members a
// channel, C/5 channels a user), M messages spread evenly over the channels with a thread reply
// every 20th and a deletion every 100th, the search index, and a read cursor for every
// membership a little short of the channel's end.
//
//   orvo_make_message_db --home /tmp/orvo-1m [--messages 1000000] [--channels 1000] [--users 1000]
//
// The server then runs over it with HOME=/tmp/orvo-1m.

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_layout.hpp"
#include "bench/vocabulary.hpp"
#include "config/paths.hpp"
#include "db/db.hpp"
#include "util/time.hpp"

namespace {

using nlohmann::json;
using orvo::db::Conn;

// Fills a new database in one pass: main deletes the old files, opens the database, then writes
// the directory rows, the messages and the read cursors, in that order. A message's id, channel
// and time are computed from its index, so the cursor step can work out message ids without
// reading any back. The same membership test picks the rows of channel_members and of
// read_cursors, so the two agree. The inserts rely on the tables existing once orvo::db::open
// returns.
constexpr std::int64_t kStartSeconds = 1'700'000'000;  // message i is written at start + i

// Every statement of this file writes its rows bare, outside the stores, on purpose: the file is
// laid out as an older build left it, for the benchmarks that time a newer build's upgrade of a
// large file, and the stores only ever write the current layout.
void insert_directory(Conn& conn, std::int64_t users, std::int64_t channels) {
  const std::string now = orvo::utc_now_text();
  conn.prepare("INSERT INTO workspaces (id, name, data, created_at) VALUES (1, 'Bench', ?1, ?2)")
      .bind(1, json{{"avatar_url", ""},
                    {"created_at", now},
                    {"description", ""},
                    {"id", 1},
                    {"name", "Bench"},
                    {"updated_at", now}}
                   .dump())
      .bind(2, now)
      .run();
  for (std::int64_t u = 1; u <= users; ++u) {
    const std::string email = "user" + std::to_string(u) + "@bench.test";
    const json record{{"alias", "user" + std::to_string(u)},
                      {"avatar_url", ""},
                      {"color", "#3b82f6"},
                      {"created_at", now},
                      {"email", email},
                      {"external_id", email},
                      {"id", u},
                      {"name", "User " + std::to_string(u)},
                      {"status", "offline"},
                      {"status_text", ""}};
    // ?2 appears twice, so the email also fills external_id, as in the record.
    conn.prepare(
            "INSERT INTO users (id, email, alias, external_id, data, created_at) "
            "VALUES (?1, ?2, ?3, ?2, ?4, ?5)")
        .bind(1, u)
        .bind(2, email)
        .bind(3, record["alias"].get<std::string>())
        .bind(4, record.dump())
        .bind(5, now)
        .run();
    conn.prepare("INSERT INTO workspace_members (workspace_id, user_id, data) VALUES (1, ?1, ?2)")
        .bind(1, u)
        .bind(2, json{{"role", "member"}, {"user_id", u}, {"workspace_id", 1}}.dump())
        .run();
  }
  for (std::int64_t c = 1; c <= channels; ++c) {
    const json record{{"archived_at", nullptr},
                      {"created_at", now},
                      {"created_by", 1},
                      {"description", ""},
                      {"id", c},
                      {"is_private", false},
                      {"kind", "channel"},
                      {"name", "channel-" + std::to_string(c)},
                      {"updated_at", now},
                      {"workspace_id", 1}};
    conn.prepare("INSERT INTO channels (id, workspace_id, data, created_at) VALUES (?1, 1, ?2, ?3)")
        .bind(1, c)
        .bind(2, record.dump())
        .bind(3, now)
        .run();
    for (std::int64_t u = 1; u <= users; ++u) {
      if (!orvo::bench::is_member(u, c)) continue;
      conn.prepare("INSERT INTO channel_members (channel_id, user_id, data) VALUES (?1, ?2, ?3)")
          .bind(1, c)
          .bind(2, u)
          .bind(3, json{{"channel_id", c}, {"joined_at", now}, {"role", "member"}, {"user_id", u}}
                       .dump())
          .run();
    }
  }
}

void insert_messages(orvo::db::Db& db, std::int64_t messages, std::int64_t channels,
                     std::int64_t users) {
  std::mt19937_64 random(7);
  const orvo::bench::Vocabulary vocabulary;
  std::vector<std::int64_t> last_top_level(static_cast<std::size_t>(channels) + 1, 0);
  constexpr std::int64_t kBatch = 50'000;
  for (std::int64_t start = 0; start < messages; start += kBatch) {
    auto conn = db.lock();
    conn->exec("BEGIN");
    for (std::int64_t i = start; i < std::min(messages, start + kBatch); ++i) {
      const std::int64_t id = i + 1;
      const std::int64_t channel = i % channels + 1;
      const std::int64_t user = orvo::bench::random_member(channel, users, random);
      const std::string at = orvo::utc_text(kStartSeconds + i);
      const bool reply = i % 20 == 19 && last_top_level[static_cast<std::size_t>(channel)] != 0;
      const bool deleted = i % 100 == 57;
      const std::string content = id % orvo::bench::kRareEvery == 0
                                      ? vocabulary.sentence(random) + ' ' + orvo::bench::kRareWord
                                      : vocabulary.sentence(random);
      const json thread =
          reply ? json(last_top_level[static_cast<std::size_t>(channel)]) : json(nullptr);
      const json record{{"channel_id", channel}, {"content", content},
                        {"created_at", at},      {"deleted_at", deleted ? json(at) : json(nullptr)},
                        {"edited_at", nullptr},  {"id", id},
                        {"thread_id", thread},   {"updated_at", at},
                        {"user_id", user}};
      auto insert = conn->prepare(
          "INSERT INTO messages (id, channel_id, thread_id, user_id, created_at, data) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      insert.bind(1, id).bind(2, channel);
      if (reply) {
        insert.bind(3, last_top_level[static_cast<std::size_t>(channel)]);
      } else {
        insert.bind_null(3);
      }
      insert.bind(4, user).bind(5, at).bind(6, record.dump()).run();
      if (!deleted) {
        conn->prepare("INSERT INTO messages_fts (rowid, content, channel) VALUES (?1, ?2, ?3)")
            .bind(1, id)
            .bind(2, content)
            .bind(3, channel)
            .run();
      }
      if (!reply) last_top_level[static_cast<std::size_t>(channel)] = id;
    }
    conn->exec("COMMIT");
    std::fprintf(stderr, "\r%lld / %lld messages",
                 static_cast<long long>(std::min(messages, start + kBatch)),
                 static_cast<long long>(messages));
  }
  std::fprintf(stderr, "\n");
}

// Every membership has read all but the channel's last twentieth of its messages.
void insert_read_cursors(Conn& conn, std::int64_t messages, std::int64_t channels,
                         std::int64_t users) {
  const std::int64_t per_channel = messages / channels;
  // With 1000000 messages in 1000 channels, per_channel is 1000 and the index 950, so channel 3
  // gets last_read 950003. With fewer messages than channels the index is -1, which puts last_read
  // at or below 0, before every message.
  const std::int64_t read_up_to_index = per_channel - std::max<std::int64_t>(1, per_channel / 20);
  const std::string now = orvo::utc_now_text();
  conn.exec("BEGIN");
  for (std::int64_t c = 1; c <= channels; ++c) {
    // The message at index k of channel c has id k * channels + c.
    const std::int64_t last_read = read_up_to_index * channels + c;
    for (std::int64_t u = 1; u <= users; ++u) {
      if (!orvo::bench::is_member(u, c)) continue;
      const json record{
          {"channel_id", c}, {"last_read_at", now}, {"last_read_msg", last_read}, {"user_id", u}};
      conn.prepare("INSERT INTO read_cursors (channel_id, user_id, data) VALUES (?1, ?2, ?3)")
          .bind(1, c)
          .bind(2, u)
          .bind(3, record.dump())
          .run();
    }
  }
  conn.exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes a large database for the query benchmarks", "orvo_make_message_db"};
  std::filesystem::path home;
  std::int64_t messages = 1'000'000;
  std::int64_t channels = 1'000;
  std::int64_t users = 1'000;
  app.add_option("--home", home, "HOME the server will run with (its database is replaced)")
      ->required();
  app.add_option("--messages", messages, "Messages to write")->check(CLI::PositiveNumber);
  app.add_option("--channels", channels, "Channels to spread them over")
      ->check(CLI::Range(5, 1'000'000));
  app.add_option("--users", users, "Users (each a member of every fifth channel)")
      ->check(CLI::Range(5, 1'000'000));
  CLI11_PARSE(app, argc, argv);

  const std::filesystem::path data_dir = orvo::data_dir_for(home);
  std::filesystem::create_directories(data_dir);
  const std::filesystem::path path = data_dir / "collab.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);

  auto db = orvo::db::open(path);
  db->lock()->exec("PRAGMA synchronous = OFF");
  // The indexes of ten million messages outgrow the default cache many times over.
  db->lock()->exec("PRAGMA cache_size = -2097152");
  {
    auto conn = db->lock();
    conn->exec("BEGIN");
    insert_directory(*conn, users, channels);
    conn->exec("COMMIT");
  }
  insert_messages(*db, messages, channels, users);
  insert_read_cursors(*db->lock(), messages, channels, users);
  db->lock()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::printf("%s: %lld messages in %lld channels, %lld users\n", path.c_str(),
              static_cast<long long>(messages), static_cast<long long>(channels),
              static_cast<long long>(users));
  return 0;
}
