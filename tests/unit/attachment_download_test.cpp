// The download route in process, in proxy mode: what one answer holds of a large blob, the read
// budget that every download past its caller spends (the limiter's clock stands still unless a
// test moves it), and, through a connection served as the listener serves it, where and when the
// rest of a blob is read and closed (a blob store that records it).

#include "http/attachment_download.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "blobs/storage.hpp"
#include "db/db.hpp"
#include "dev_seed/dev_seed.hpp"
#include "e2e/support/server_process.hpp"
#include "http/drain.hpp"
#include "http/router.hpp"
#include "http/session.hpp"
#include "state/app_state.hpp"
#include "tables/attachments.hpp"
#include "threads/work_pool.hpp"

namespace orvo {
namespace {

namespace asio = boost::asio;
using http::kBodyChunk;

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.db = db::open(dir_.path() / "collab.db");
    state_.storage = std::make_unique<LocalBackend>(dir_.path() / "files");
    seed_dev_fixtures(*state_.db);
  }

  // A pending upload of `bytes` by Alice (user 1); returns its id as text.
  std::string add_attachment(const std::string& bytes) {
    auto conn = state_.db->lock();
    store::Attachment record;
    record.id = store::attachments::add_pending_row(*conn, "2026-01-01 00:00:00");
    const std::string id = std::to_string(*record.id);
    record.message_id = store::kNull;
    record.uploaded_by = 1;
    record.storage_path = "attachments/0/" + id + "/f.bin";
    state_.storage->put(*record.storage_path, bytes);
    store::attachments::save(*conn, *record.id, record);
    return id;
  }

  // On the Unix socket, as the proxy names `user` (an alias of the development users).
  http::Answer download(const std::string& id, std::optional<std::string> user,
                        std::optional<std::string> if_none_match = std::nullopt) {
    DownloadRequest request;
    request.id_text = id;
    request.user = std::move(user);
    request.if_none_match = std::move(if_none_match);
    return answer_attachment_download(state_, request);
  }

  // Anonymously on the TCP listener, from `peer`.
  http::Answer download_from(const std::string& id, const std::string& peer) {
    DownloadRequest request;
    request.id_text = id;
    request.via_unix_socket = false;
    request.peer = std::get<net::SocketAddress>(net::parse_socket_address(peer));
    return answer_attachment_download(state_, request);
  }

  test::TempDir dir_;
  RateLimiter::Clock::time_point now_ = RateLimiter::Clock::now();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // the others keep their defaults
  AppState state_{.rate_limiter =
                      RateLimiter::new_tiered(600, 60, 60, 60, [this] { return now_; })};
#pragma GCC diagnostic pop
};

std::string header(const http::Answer& answer, const std::string& name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return "";
}

TEST_F(Downloads, AnAnswerHoldsAtMostOnePartOfItsBlob) {
  for (const std::size_t size : {std::size_t{1}, kBodyChunk, kBodyChunk + 1, 3 * kBodyChunk + 7}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 997);
    http::Answer answer = download(add_attachment(bytes), "Alice");
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, bytes.substr(0, kBodyChunk));
    if (size <= kBodyChunk) {
      EXPECT_EQ(answer.rest, nullptr);
      continue;
    }
    ASSERT_NE(answer.rest, nullptr);
    EXPECT_EQ(answer.rest->remaining(), size - kBodyChunk);
    std::string whole = answer.body;
    while (answer.rest->remaining() > 0) whole += answer.rest->read(kBodyChunk);
    EXPECT_TRUE(whole == bytes);
  }
}

TEST_F(Downloads, EveryDownloadPastItsCallerSpendsAReadToken) {
  const std::string id = add_attachment("x");
  const std::string etag = "\"" + id + "\"";
  // Served, revalidated, and refused by the access rule: each costs the same.
  for (int i = 0; i < 600; ++i) {
    const unsigned expected[] = {200, 304, 404};
    const http::Answer answer = i % 3 == 0   ? download(id, "Alice")
                                : i % 3 == 1 ? download(id, "Alice", etag)
                                             : download("999", "Alice");
    ASSERT_EQ(answer.status, expected[i % 3]) << i;
  }
  for (const auto& refused : {download(id, "Alice"), download(id, "Alice", etag)}) {
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(header(refused, "Retry-After"), "1");  // 100 ms until the next token
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(refused.rest, nullptr);
  }
  // A download that never reaches the access rule costs nothing and is answered as before.
  EXPECT_EQ(download("abc", "Alice").status, 400u);
  // The budget is the one read calls spend, and other callers have their own.
  EXPECT_TRUE(state_.rate_limiter.check_class(1, RateClass::Read).has_value());
  EXPECT_EQ(download(id, "Bob").status, 403u);

  now_ += std::chrono::milliseconds(100);
  EXPECT_EQ(download(id, "Alice").status, 200u);
  EXPECT_EQ(download(id, "Alice").status, 429u);
}

TEST_F(Downloads, AnonymousTcpPeersSpendTheirAddressesBudget) {
  const std::string id = add_attachment("x");
  for (int i = 0; i < 600; ++i) ASSERT_EQ(download_from(id, "127.0.0.1:4000").status, 401u) << i;
  const http::Answer refused = download_from(id, "127.0.0.1:4001");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(header(refused, "Retry-After"), "1");
  EXPECT_EQ(download_from(id, "127.0.0.2:4000").status, 401u);
  // Behind the proxy nobody can be told apart: a request without a user has no budget.
  for (int i = 0; i < 700; ++i) ASSERT_EQ(download(id, std::nullopt).status, 401u) << i;
}

// What the readers of a RecordingStore did, and on which threads.
class ReadLog {
 public:
  void read(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    bytes_read_ += bytes;
    read_on_.push_back(std::this_thread::get_id());
  }
  void closed() {
    const std::lock_guard lock(mutex_);
    closed_on_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  std::uint64_t bytes_read() {
    const std::lock_guard lock(mutex_);
    return bytes_read_;
  }
  // Waits until `count` readers have closed their files; false after 10 s.
  bool wait_closed(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return closed_on_.size() >= count; });
  }
  // Whether anything was read or closed on `thread`.
  bool touched_on(std::thread::id thread) {
    const std::lock_guard lock(mutex_);
    return std::find(read_on_.begin(), read_on_.end(), thread) != read_on_.end() ||
           std::find(closed_on_.begin(), closed_on_.end(), thread) != closed_on_.end();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t bytes_read_ = 0;
  std::vector<std::thread::id> read_on_;
  std::vector<std::thread::id> closed_on_;
};

// A local blob reader that tells the log what it reads and where its file is closed: when the
// last byte is read, or when it is dropped before that.
class RecordingReader final : public BlobReader {
 public:
  RecordingReader(std::unique_ptr<BlobReader> inner, ReadLog& log)
      : inner_(std::move(inner)), log_(log), open_(inner_->remaining() > 0) {}
  ~RecordingReader() override {
    if (open_) log_.closed();
  }
  std::uint64_t remaining() const override { return inner_->remaining(); }
  std::string read(std::size_t max_bytes) override {
    std::string bytes = inner_->read(max_bytes);
    log_.read(bytes.size());
    if (open_ && inner_->remaining() == 0) {
      open_ = false;
      log_.closed();
    }
    return bytes;
  }

 private:
  std::unique_ptr<BlobReader> inner_;
  ReadLog& log_;
  bool open_;
};

class RecordingStore final : public StorageBackend {
 public:
  RecordingStore(const std::filesystem::path& root, ReadLog& log) : local_(root), log_(log) {}
  void put(std::string_view path, std::string_view bytes) override { local_.put(path, bytes); }
  std::string stage(std::string_view bytes) override { return local_.stage(bytes); }
  void place(std::string_view from, std::string_view path) override { local_.place(from, path); }
  void discard(std::string_view path) override { local_.discard(path); }
  void remove_empty_directory(std::string_view path) override {
    local_.remove_empty_directory(path);
  }
  std::string get(std::string_view path) override { return local_.get(path); }
  std::unique_ptr<BlobReader> open(std::string_view path) override {
    return std::make_unique<RecordingReader>(local_.open(path), log_);
  }
  void remove(std::string_view path) override { local_.remove(path); }
  bool exists(std::string_view path) override { return local_.exists(path); }
  void mkdir(std::string_view path) override { local_.mkdir(path); }
  std::optional<std::uint64_t> purge_deleted(std::chrono::seconds grace) override {
    return local_.purge_deleted(grace);
  }

 private:
  LocalBackend local_;
  ReadLog& log_;
};

// The peer's end of a connection: blocking reads with a time-out.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { leave(); }
  void send(const std::string& text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Up to `max` more bytes; empty once the server has closed the connection.
  std::string read_some(std::size_t max) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("timed out waiting for the server");
    std::string bytes(max, '\0');
    const ssize_t n = ::recv(fd_, bytes.data(), max, 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    received_ += bytes.size();
    return bytes;
  }
  // Everything up to the end of the first header block; what came after it stays in `pending`.
  std::string read_head(std::string& pending) {
    while (pending.find("\r\n\r\n") == std::string::npos) {
      const std::string more = read_some(4096);
      if (more.empty()) throw std::runtime_error("closed before the header ended");
      pending += more;
    }
    const std::size_t end = pending.find("\r\n\r\n") + 4;
    std::string head = pending.substr(0, end);
    pending.erase(0, end);
    return head;
  }
  std::uint64_t received() const { return received_; }
  void leave() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::uint64_t received_ = 0;
};

// Connections served as the Unix listener serves them, on one I/O thread of the test's own, with
// a send buffer made as small as the system allows so that a peer that reads nothing stalls the
// server at once.
class DownloadStreams : public Downloads {
 protected:
  void SetUp() override {
    Downloads::SetUp();
    state_.storage = std::make_unique<RecordingStore>(dir_.path() / "files", log_);
    router_ = std::make_shared<const http::Router>(
        http::Router{std::shared_ptr<AppState>(&state_, [](AppState*) {}), &calls_, &drain_});
  }

  void TearDown() override {
    peers_.clear();  // each connection ends, and with the last the I/O thread
    busy_.reset();
    io_thread_.join();
    calls_.stop();
  }

  Peer& connect() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int smallest = 1;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    socklen_t length = sizeof send_buffer_;
    ::getsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &send_buffer_, &length);
    asio::local::stream_protocol::socket socket(io_, asio::local::stream_protocol(), fds[1]);
    asio::co_spawn(io_, http::serve_unix_connection(std::move(socket), router_), asio::detached);
    peers_.push_back(std::make_unique<Peer>(fds[0]));
    return *peers_.back();
  }

  static std::string get(const std::string& id, const std::string& method = "GET") {
    return method + " /api/attachment/" + id + " HTTP/1.1\r\nHost: x\r\nX-Orvo-User: Alice\r\n\r\n";
  }

  // What the server may have read of blobs while `peer` has received what it has: what reached
  // the peer or still lies in the socket (the kernel lets a send run past the buffer's size by
  // at most half of it), and one part read but not yet written.
  std::uint64_t readable_ahead_of(const Peer& peer) const {
    return peer.received() + 2 * static_cast<std::uint64_t>(send_buffer_) + kBodyChunk;
  }

  ReadLog log_;
  threads::WorkPool calls_{2, "test-calls"};
  http::Drain drain_;
  std::shared_ptr<const http::Router> router_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> busy_{io_.get_executor()};
  std::thread io_thread_{[this] { io_.run(); }};
  int send_buffer_ = 0;
  std::vector<std::unique_ptr<Peer>> peers_;
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 4093);
  return bytes;
}

TEST_F(DownloadStreams, PipelinedDownloadsAreReadOffTheIoThreadNoFasterThanThePeerReads) {
  const std::string bytes = pattern(16 * kBodyChunk + 5);
  const std::string id = add_attachment(bytes);
  Peer& peer = connect();
  peer.send(get(id) + get(id) + get(id));

  // The three answers have the same header block.
  std::string stream;
  while (stream.find("\r\n\r\n") == std::string::npos) stream += peer.read_some(4096);
  const std::size_t head = stream.find("\r\n\r\n") + 4;
  EXPECT_NE(stream.find("Content-Length: " + std::to_string(bytes.size()) + "\r\n"),
            std::string::npos);
  const std::size_t answer = head + bytes.size();
  while (stream.size() < 3 * answer) {
    const std::string more = peer.read_some(4096);
    ASSERT_FALSE(more.empty()) << "closed after " << stream.size() << " bytes";
    stream += more;
    ASSERT_LE(log_.bytes_read(), readable_ahead_of(peer)) << "after " << stream.size() << " bytes";
  }
  EXPECT_EQ(stream.size(), 3 * answer);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stream.substr(i * answer, head), stream.substr(0, head));
    EXPECT_TRUE(stream.substr(i * answer + head, bytes.size()) == bytes) << "answer " << i;
  }
  EXPECT_TRUE(log_.wait_closed(3));
  EXPECT_FALSE(log_.touched_on(io_thread_.get_id()));
}

TEST_F(DownloadStreams, AnswersCutShortCloseTheirBlobOffTheIoThread) {
  const std::string bytes = pattern(4 * kBodyChunk);
  const std::string id = add_attachment(bytes);
  std::string pending;

  // A HEAD sends no body, and the first part it read is all it reads.
  Peer& asking = connect();
  asking.send(get(id, "HEAD"));
  EXPECT_NE(asking.read_head(pending).find("Content-Length: " + std::to_string(bytes.size())),
            std::string::npos);
  EXPECT_TRUE(log_.wait_closed(1));
  EXPECT_EQ(log_.bytes_read(), kBodyChunk);

  // A peer that goes away in the middle of an answer.
  Peer& leaving = connect();
  leaving.send(get(id));
  leaving.read_head(pending);
  leaving.leave();
  EXPECT_TRUE(log_.wait_closed(2));

  // A blob that turns out shorter than it was when opened: the answer is cut short, since its
  // length is already out, and the connection ends.
  Peer& cut = connect();
  cut.send(get(id));
  pending.clear();
  cut.read_head(pending);
  std::filesystem::resize_file(dir_.path() / "files/attachments/0" / id / "f.bin", 1000);
  while (!cut.read_some(65536).empty()) {
  }
  EXPECT_LT(cut.received(), bytes.size());
  EXPECT_TRUE(log_.wait_closed(3));

  EXPECT_FALSE(log_.touched_on(io_thread_.get_id()));
}

}  // namespace
}  // namespace orvo
