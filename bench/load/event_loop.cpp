/*
 * Drives a set of non-blocking connections through epoll on one thread and times each answered
 * call. Calls start from a heap of due times, or straight after the previous answer when no
 * interval is set; `receive` cuts responses off the stream, and `finish_call` records the result
 * and decides what the connection does next. Once `stopping_` is set no call starts, and the loop
 * only waits for those in flight. `HoldAnnouncer` counts settled connections across threads.
 */
#include "event_loop.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <queue>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "http_response.hpp"

namespace orvo::load {

namespace {

constexpr auto kGrace = std::chrono::seconds(5);
constexpr int kMaxEvents = 256;

struct Conn {
  Conn(int socket, std::unique_ptr<Script> owned) : fd(socket), script(std::move(owned)) {}

  int fd;
  std::unique_ptr<Script> script;
  ResponseReader reader;
  PlannedCall call;
  std::size_t sent = 0;
  Clock::time_point started;
  bool open = true;
  bool busy = false;     // a call is in flight
  bool writing = false;  // waiting for room to send the rest of a request
  bool settled = false;  // holding runs: its one call is done (or it was lost)
};

// Parsing without exceptions gives a discarded value on bad JSON, and `find` on anything but an
// object returns end(), so odd answers end up as "unreadable" instead of throwing.
std::string error_key(const Response& response) {
  if (response.status != 200) return "HTTP " + std::to_string(response.status);
  const auto answer = nlohmann::json::parse(response.body, nullptr, false);
  const auto error = answer.find("error");
  if (error == answer.end()) return "unreadable";
  const auto code = error->find("code");
  return code != error->end() && code->is_number_integer() ? std::to_string(code->get<int>())
                                                           : "unreadable";
}

class Loop {
 public:
  Loop(std::vector<LoadConnection> connections, const RunSettings& settings, std::uint32_t seed)
      : settings_(settings), epoll_(::epoll_create1(EPOLL_CLOEXEC)), random_(seed) {
    if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
    conns_.reserve(connections.size());
    for (auto& connection : connections) {
      ::fcntl(connection.fd, F_SETFL, ::fcntl(connection.fd, F_GETFL) | O_NONBLOCK);
      conns_.emplace_back(connection.fd, std::move(connection.script));
    }
    // Epoll carries the index into `conns_`, not a pointer or descriptor, so the vector must not
    // change size or order after this.
    for (std::size_t i = 0; i < conns_.size(); ++i) control(EPOLL_CTL_ADD, i, false);
  }

  ~Loop() {
    for (auto& conn : conns_) {
      if (conn.open) ::close(conn.fd);
    }
    ::close(epoll_);
  }

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  RunReport run() {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      // Spread the first calls over one interval so that paced connections do not move in step.
      due_.emplace(settings_.interval
                       ? start + pause(std::chrono::milliseconds(0), settings_.interval->max)
                       : start,
                   i);
    }
    const auto grace_end = settings_.deadline + kGrace;
    epoll_event events[kMaxEvents];
    for (;;) {
      auto now = Clock::now();
      if (!stopping_ && now >= settings_.deadline) stopping_ = true;
      // Ends early when nothing is in flight, otherwise at the end of the grace period; calls left
      // then are counted as unanswered.
      if (stopping_ && (busy_ == 0 || now >= grace_end)) break;
      while (!stopping_ && !due_.empty() && due_.top().first <= now) {
        Conn& conn = conns_[due_.top().second];
        due_.pop();
        // A connection lost while it waited still has its entry in the heap, so it is skipped
        // here.
        if (conn.open && !conn.busy) start_call(conn);
      }
      const int ready = ::epoll_wait(epoll_, events, kMaxEvents, wait_ms(now, grace_end));
      for (int e = 0; e < ready; ++e) {
        Conn& conn = conns_[events[e].data.u64];
        if (!conn.open) continue;
        if (events[e].events & EPOLLOUT) flush(conn);
        // `flush` may have just closed the connection, so `open` is tested again before reading.
        if (conn.open && (events[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
          receive(conn);
      }
    }
    report_.unanswered = busy_;
    return std::move(report_);
  }

 private:
  Clock::duration pause(Clock::duration min, Clock::duration max) {
    return Clock::duration(
        std::uniform_int_distribution<Clock::rep>(min.count(), max.count())(random_));
  }

  int wait_ms(Clock::time_point now, Clock::time_point grace_end) const {
    Clock::time_point until = stopping_ ? grace_end : settings_.deadline;
    if (!stopping_ && !due_.empty()) until = std::min(until, due_.top().first);
    // Rounds up: 0.3 ms left becomes 1, where rounding down would give 0 and spin until the time
    // came. The clamp turns a time already past into 0 and caps one wait at a second.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 1000));
  }

  void control(int operation, std::size_t index, bool want_write) {
    epoll_event event{};
    // Write interest is asked for only while a request is stuck half sent. Epoll is
    // level-triggered here, so a socket with room would otherwise wake the loop again and again.
    event.events = EPOLLIN | EPOLLRDHUP | (want_write ? EPOLLOUT : 0u);
    event.data.u64 = index;
    ::epoll_ctl(epoll_, operation, conns_[index].fd, &event);
  }

  void want_write(Conn& conn, bool want) {
    if (conn.writing == want) return;
    conn.writing = want;
    control(EPOLL_CTL_MOD, static_cast<std::size_t>(&conn - conns_.data()), want);
  }

  void start_call(Conn& conn) {
    conn.call = conn.script->next();
    conn.sent = 0;
    conn.busy = true;
    ++busy_;
    // Taken before the first send, so the latency includes time spent waiting for socket room.
    conn.started = Clock::now();
    flush(conn);
  }

  void flush(Conn& conn) {
    const auto& request = conn.call.request;
    while (conn.sent < request.size()) {
      const ssize_t n = ::send(conn.fd, request.data() + conn.sent, request.size() - conn.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        conn.sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return want_write(conn, true);
      } else {
        return lose(conn);
      }
    }
    want_write(conn, false);
  }

  void receive(Conn& conn) {
    char buffer[16384];
    bool ended = false;
    // Reads until the socket is empty before looking at responses, so an answer that arrived
    // together with the close is still counted before the connection is given up.
    for (;;) {
      const ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        conn.reader.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    try {
      while (conn.open && conn.busy) {
        auto response = conn.reader.next();
        if (!response) break;
        finish_call(conn, *response);
      }
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "unreadable answer: %s\n", e.what());
      ended = true;
    }
    if (ended) lose(conn);
  }

  void finish_call(Conn& conn, const Response& response) {
    const auto now = Clock::now();
    conn.busy = false;
    --busy_;
    // Looked up first so that the method name is copied into a string only for its first answer.
    auto stats = report_.methods.find(conn.call.method);
    if (stats == report_.methods.end())
      stats = report_.methods.emplace(std::string(conn.call.method), MethodStats{}).first;
    stats->second.latency.record(now - conn.started);
    if (response.status != 200 || is_error_body(response.body))
      ++stats->second.errors[error_key(response)];
    conn.script->answered(response.body);
    // Tested before the hold branch so that a connection the server is closing settles as lost,
    // not alive.
    if (response.closes) return lose(conn);
    if (settings_.hold) return settle(conn, true);
    // No new call while stopping, so `busy_` can fall to 0 and end the run.
    if (stopping_) return;
    if (settings_.interval) {
      due_.emplace(now + pause(settings_.interval->min, settings_.interval->max),
                   static_cast<std::size_t>(&conn - conns_.data()));
    } else {
      start_call(conn);
    }
  }

  // The server closed the connection, or it failed: either way it is gone while still wanted.
  void lose(Conn& conn) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd, nullptr);
    ::close(conn.fd);
    conn.open = false;
    if (conn.busy) --busy_;
    conn.busy = false;
    ++report_.dropped;
    if (settings_.hold) settle(conn, false);
  }

  void settle(Conn& conn, bool alive) {
    // A holding connection can settle on its answer and be lost later; only the first outcome
    // counts.
    if (conn.settled) return;
    conn.settled = true;
    settings_.hold->settled(alive);
  }

  const RunSettings& settings_;
  int epoll_;
  std::mt19937 random_;
  std::vector<Conn> conns_;
  using Due = std::pair<Clock::time_point, std::size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  // Number of connections with `busy` set; code that changes that flag must adjust this too, or
  // `run` ends too early or waits out the whole grace period.
  std::size_t busy_ = 0;
  bool stopping_ = false;
  RunReport report_;
};

}  // namespace

void RunReport::merge(const RunReport& other) {
  for (const auto& [method, stats] : other.methods) {
    MethodStats& total = methods[method];
    total.latency.merge(stats.latency);
    for (const auto& [code, count] : stats.errors) total.errors[code] += count;
  }
  dropped += other.dropped;
  unanswered += other.unanswered;
}

void HoldAnnouncer::settled(bool alive) {
  // `alive_` goes up before `settled_`, so the thread that completes the total reads a full count.
  // `fetch_add` hands each value to one thread, so one thread prints.
  if (alive) alive_.fetch_add(1);
  if (settled_.fetch_add(1) + 1 == total_) {
    std::printf("holding %zu of %zu connections\n", alive_.load(), total_);
    // Flushed because output to a pipe is buffered, and a waiting script would not see the line in
    // time.
    std::fflush(stdout);
  }
}

RunReport run_loop(std::vector<LoadConnection> connections, const RunSettings& settings,
                   std::uint32_t seed) {
  return Loop(std::move(connections), settings, seed).run();
}

}  // namespace orvo::load
