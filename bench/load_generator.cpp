// orvo_load: drives a running server over rpc.sock with N keep-alive connections for a bounded
// time and reports calls per second and latency percentiles per method.
//
//   orvo_load --socket PATH --connections 8 --seconds 10 --call 'system.ping={}'
//             --call 'message.send={"channel_id":1,"content":"hi"}'
//
// Each connection cycles through the calls; `caller_id` is set per connection (users
// --first-user .. --first-user + --users - 1) so that dev-mode rate limits spread out.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;

struct Call {
  std::string method;
  nlohmann::json params;
};

// Filled by each worker on its own, then added up per method. Every latency is kept, because the
// percentiles of separate workers cannot be combined afterwards.
struct Stats {
  std::vector<double> latencies_us;
  std::uint64_t errors = 0;
  std::map<int, std::uint64_t> error_codes;
};

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads one response with a Content-Length body; returns the body.
bool exchange(int fd, const std::string& request, std::string& pending, std::string& body) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  char buffer[65536];
  std::size_t header_end;
  // Looks before receiving, since `pending` may still hold bytes from the last read. Whatever
  // arrives after the blank line already belongs to the body.
  while ((header_end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  const std::string head = pending.substr(0, header_end);
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    // Only the headers are searched, so text in the body cannot match. Both names are 16
    // characters long with colon and space, and stoul stops at the line end. Without the header
    // the length stays 0 and the body is empty.
    if (const auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 16));
  }
  // The blank line takes 4 bytes: headers of 80 bytes and a body of 42 make 126.
  const std::size_t total = header_end + 4 + length;
  while (pending.size() < total) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  body = pending.substr(header_end + 4, length);
  // Removes just this response; anything beyond it stays for the next call, so a connection must
  // keep the same `pending` throughout.
  pending.erase(0, total);
  return true;
}

// Picks the value at p * (n - 1), rounded down, in sorted order: with 10 values, 0.50 gives index
// 4 and 0.99 index 8. nth_element finds it without a full sort but rearranges `values`, hence the
// non-const reference. p must lie between 0 and 1.
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Drives a running server over rpc.sock and reports throughput and latency", "orvo_load"};
  std::string socket_path;
  int connections = 8;
  double seconds = 10;
  int users = 1000;
  int first_user = 1;
  bool dev_callers = true;
  std::vector<std::string> call_specs{"system.ping={}"};
  app.add_option("--socket", socket_path, "Path of rpc.sock")->required();
  app.add_option("--connections", connections, "Concurrent keep-alive connections");
  app.add_option("--seconds", seconds, "How long to run");
  app.add_option("--users", users, "Distinct caller ids to spread over the connections");
  app.add_option("--first-user", first_user, "The first caller id");
  // The leading ! makes the flag store false when it is given.
  app.add_flag("!--no-caller", dev_callers, "Do not put caller_id into params");
  app.add_option("--call", call_specs, "METHOD=PARAMS_JSON, repeatable; cycled per connection");
  CLI11_PARSE(app, argc, argv);

  std::vector<Call> calls;
  for (const auto& spec : call_specs) {
    // The first = splits, so one inside the JSON does no harm. Without any, substr takes the whole
    // text as the method. Bad JSON throws here, before a connection is opened.
    const auto equals = spec.find('=');
    calls.push_back({spec.substr(0, equals),
                     equals == std::string::npos ? nlohmann::json::object()
                                                 : nlohmann::json::parse(spec.substr(equals + 1))});
  }

  std::mutex merge_mutex;
  std::map<std::string, Stats> totals;
  std::atomic<bool> failed_connect{false};
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  const auto started = Clock::now();
  std::vector<std::thread> workers;
  for (int c = 0; c < connections; ++c) {
    // c is copied because the loop changes it; the rest is captured by reference and outlives the
    // workers, which are joined below.
    workers.emplace_back([&, c] {
      const int fd = connect_unix(socket_path);
      if (fd < 0) {
        failed_connect = true;
        return;
      }
      std::map<std::string, Stats> local;
      std::string pending, body;
      // One caller for the whole connection. With --first-user 1 and --users 3, connection 4
      // speaks for 1 + 4 % 3 = 2. max() keeps the divisor above zero.
      const int caller = first_user + c % std::max(users, 1);
      // Checked only between calls, so a call under way at the deadline is finished and counted.
      for (std::size_t i = 0; Clock::now() < deadline; ++i) {
        const Call& call = calls[i % calls.size()];
        // A copy, because all workers read `calls` at the same time.
        nlohmann::json params = call.params;
        if (dev_callers && params.is_object()) params["caller_id"] = caller;
        const std::string payload =
            nlohmann::json{{"jsonrpc", "2.0"}, {"id", i}, {"method", call.method}, {"params", params}}.dump();
        const std::string request = "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(payload.size()) + "\r\n\r\n" + payload;
        // Starts after the request is built, so building it is not timed.
        const auto begin = Clock::now();
        // A lost connection ends the loop, but what this worker has measured so far is still
        // merged.
        if (!exchange(fd, request, pending, body)) break;
        const double micros = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
        Stats& stats = local[call.method];
        stats.latencies_us.push_back(micros);
        // Done after the timing. Only a body containing this text is parsed for its code; an error
        // object without a code is counted under 0.
        if (body.find("\"error\"") != std::string::npos) {
          ++stats.errors;
          const auto parsed = nlohmann::json::parse(body, nullptr, false);
          if (parsed.is_object() && parsed.contains("error")) ++stats.error_codes[parsed["error"].value("code", 0)];
        }
      }
      ::close(fd);
      // Taken once per worker, after its last call, so waiting for the lock never falls into its
      // own measurements.
      const std::lock_guard lock(merge_mutex);
      for (auto& [method, stats] : local) {
        Stats& total = totals[method];
        total.latencies_us.insert(total.latencies_us.end(), stats.latencies_us.begin(), stats.latencies_us.end());
        total.errors += stats.errors;
        for (const auto& [code, count] : stats.error_codes) total.error_codes[code] += count;
      }
    });
  }
  // After the joins no other thread touches `totals`, so the report reads it without the lock.
  for (auto& worker : workers) worker.join();
  // Includes calls that ran past the deadline, so rates divide by the real duration and not by
  // --seconds.
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  if (failed_connect) std::fprintf(stderr, "some connections could not be opened\n");

  std::printf("%-24s %10s %10s %9s %9s %9s %8s\n", "method", "calls", "calls/s", "p50_us", "p99_us", "max_us", "errors");
  std::uint64_t all = 0;
  for (auto& [method, stats] : totals) {
    auto& values = stats.latencies_us;
    all += values.size();
    const double max = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    std::printf("%-24s %10zu %10.0f %9.0f %9.0f %9.0f %8llu\n", method.c_str(), values.size(),
                static_cast<double>(values.size()) / elapsed, percentile(values, 0.50), percentile(values, 0.99), max,
                static_cast<unsigned long long>(stats.errors));
    for (const auto& [code, count] : stats.error_codes) std::printf("    error %d: %llu\n", code, static_cast<unsigned long long>(count));
  }
  std::printf("total %llu calls in %.2f s: %.0f calls/s\n", static_cast<unsigned long long>(all), elapsed,
              static_cast<double>(all) / elapsed);
  // Failed calls and connections show in the output, not in the exit status.
  return 0;
}
