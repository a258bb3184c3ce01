// orvo_send_baseline: the store operations of one message.send, run directly on the writer
// connection in one process for a bounded time, without the server around them: the ceiling the
// server's message.send is measured against.
//
//   orvo_send_baseline --db /tmp/baseline.db --seconds 10

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/transaction.hpp"
#include "dev_seed/dev_seed.hpp"
#include "domain/activity.hpp"
#include "tables/channels.hpp"
#include "tables/messages.hpp"
#include "tables/record.hpp"
#include "tables/users.hpp"
#include "util/time.hpp"

namespace {

// The development seed's first user and its channel, as bench/send_ratio.sh sends to the server.
constexpr std::uint64_t kSender = 1;
constexpr std::uint64_t kChannel = 1;

// What message.send does on the database for a member's message without attachments or thread:
// its checks, the row and its search entry, and the audit row, in one transaction.
void send_once(orvo::db::Conn& conn, const std::string& content) {
  const std::string now = orvo::utc_now_text();
  orvo::db::Transaction transaction(conn);
  if (!orvo::store::users::exists(conn, kSender)) throw orvo::store::users::not_found(kSender);
  orvo::store::channels::get(conn, kChannel);
  if (!orvo::store::channels::is_member_or_false(conn, kChannel, kSender)) {
    throw std::runtime_error("the sender is not a member of the channel");
  }
  orvo::store::Message draft;
  draft.channel_id = static_cast<std::int64_t>(kChannel);
  draft.thread_id = orvo::store::kNull;
  draft.user_id = static_cast<std::int64_t>(kSender);
  draft.content = content;
  draft.edited_at = orvo::store::kNull;
  draft.deleted_at = orvo::store::kNull;
  draft.created_at = now;
  draft.updated_at = now;
  const auto message = orvo::store::messages::create(conn, std::move(draft));
  const nlohmann::json record = orvo::store::record_json(message);
  orvo::store::messages::index_after_calls(conn, *message.id, content);
  orvo::log_activity_or_warn(
      conn, orvo::store::channels::workspace_of(conn, kChannel), kSender, "message.send",
      {{"channel_id", kChannel}, {"id", record["id"]}, {"thread_id", record["thread_id"]}});
  transaction.commit();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs message.send's store operations directly on the database",
               "orvo_send_baseline"};
  std::string path = "/tmp/orvo-send-baseline.db";
  double seconds = 10;
  app.add_option("--db", path, "Database file (recreated)");
  app.add_option("--seconds", seconds, "How long to run");
  CLI11_PARSE(app, argc, argv);

  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto db = orvo::db::open(path);
  orvo::seed_dev_fixtures(*db);
  const std::string content = "hello there";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sends = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto conn = db->lock();
    send_once(*conn, content);
    ++sends;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%llu sends in %.2f s: %.0f sends/s\n", static_cast<unsigned long long>(sends),
              elapsed, static_cast<double>(sends) / elapsed);
  return 0;
}
