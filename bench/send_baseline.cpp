// orvo_send_baseline: the statements of one message.send, run directly on SQLite in one process
// for a bounded time: the ceiling the server's message.send is measured against.
//
//   orvo_send_baseline --db /tmp/baseline.db --seconds 10

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/transaction.hpp"
#include "util/time.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Runs message.send's statements directly on SQLite", "orvo_send_baseline"};
  std::string path = "/tmp/orvo-send-baseline.db";
  double seconds = 10;
  app.add_option("--db", path, "Database file (recreated)");
  app.add_option("--seconds", seconds, "How long to run");
  CLI11_PARSE(app, argc, argv);

  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto db = orvo::db::open(path);
  {
    auto conn = db->lock();
    conn->exec(
        "INSERT INTO users (id, data) VALUES (1, '{}');"
        "INSERT INTO workspaces (id, name, data) VALUES (1, 'w', '{}');"
        "INSERT INTO channels (id, workspace_id, data) VALUES (1, 1, '{\"workspace_id\":1}');"
        "INSERT INTO channel_members VALUES (1, 1, '{}');");
  }
  const std::string content = "hello there";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sends = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto conn = db->lock();
    // The checks, as message.send makes them before its transaction.
    conn->query_int64_bound("SELECT 1 FROM users WHERE id = ?1", 1);
    {
      auto stmt = conn->prepare("SELECT data FROM channels WHERE id = ?1");
      stmt.bind(1, std::int64_t{1});
      stmt.step();
    }
    {
      auto stmt = conn->prepare(
          "SELECT COUNT(*) FROM channel_members WHERE channel_id = ?1 AND user_id = ?2");
      stmt.bind(1, std::int64_t{1}).bind(2, std::int64_t{1});
      stmt.step();
    }
    const std::string now = orvo::utc_now_text();
    orvo::db::Transaction transaction(*conn);
    conn->prepare(
            "INSERT INTO messages (channel_id, thread_id, user_id, created_at, data) VALUES (?1, "
            "?2, ?3, ?4, ?5)")
        .bind(1, std::int64_t{1})
        .bind_null(2)
        .bind(3, std::int64_t{1})
        .bind(4, now)
        .bind(5, std::string_view())
        .run();
    const std::int64_t id = conn->last_insert_rowid();
    const nlohmann::json record{
        {"channel_id", 1},       {"content", content},   {"created_at", now},
        {"deleted_at", nullptr}, {"edited_at", nullptr}, {"id", id},
        {"thread_id", nullptr},  {"updated_at", now},    {"user_id", 1}};
    conn->prepare("UPDATE messages SET data = ?1 WHERE id = ?2")
        .bind(1, record.dump())
        .bind(2, id)
        .run();
    conn->prepare("INSERT OR REPLACE INTO messages_fts(rowid, content, channel) VALUES (?1, ?2, 1)")
        .bind(1, id)
        .bind(2, content)
        .run();
    {
      auto stmt = conn->prepare(
          "SELECT data FROM attachments WHERE message_id IN (?1) ORDER BY created_at, id");
      stmt.bind(1, id);
      while (stmt.step()) {
      }
    }
    conn->query_int64_bound("SELECT workspace_id FROM channels WHERE id = ?1", 1);
    conn->prepare(
            "INSERT INTO activity_log (workspace_id, user_id, action, data) VALUES (?1, ?2, ?3, "
            "?4)")
        .bind(1, std::int64_t{1})
        .bind(2, std::int64_t{1})
        .bind(3, std::string_view("message.send"))
        .bind(4, nlohmann::json{{"channel_id", 1}, {"id", id}, {"thread_id", nullptr}}.dump())
        .run();
    transaction.commit();
    ++sends;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%llu sends in %.2f s: %.0f sends/s\n", static_cast<unsigned long long>(sends),
              elapsed, static_cast<double>(sends) / elapsed);
  return 0;
}
