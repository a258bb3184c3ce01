// orvo_load: drives a running server with many keep-alive connections for a bounded time and
// reports calls per second, latency percentiles and errors per method.
//
//   orvo_load --socket PATH --connections 8 --seconds 10 --call 'system.ping={}'
//   orvo_load --socket PATH --populate 1000                  # prints first_user=.. channels=..
//   orvo_load --socket PATH --mix --connections 1000 --users 1000 --first-user 5
//             --channels 2-11 --interval 100-500 --seconds 600 --strict --allow-error -32005
//   orvo_load --socket PATH --idle --connections 1000 --seconds 60   # hold them open
//
// Connections are spread over a few epoll threads. Each one cycles through the --call list (or
// the weighted --mix), naming a dev-mode `caller_id` from its share of --users.

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "event_loop.hpp"
#include "populate.hpp"
#include "report.hpp"
#include "script.hpp"
#include "subscribers.hpp"
#include "target.hpp"

namespace {

using namespace orvo::load;

// "A-B" or "A,B,C".
std::vector<std::uint64_t> parse_ids(const std::string& text) {
  std::vector<std::uint64_t> ids;
  // A range includes both ends, so "2-11" gives ten ids; one whose end is below its start gives
  // none.
  if (const auto dash = text.find('-'); dash != std::string::npos) {
    const auto first = std::stoull(text.substr(0, dash));
    const auto last = std::stoull(text.substr(dash + 1));
    for (auto id = first; id <= last; ++id) ids.push_back(id);
    return ids;
  }
  // The last piece has no comma after it, so its end is clipped to the text's length and the next
  // start lies past it, ending the loop. Because of the <=, an empty text or a trailing comma
  // still reaches stoull with an empty piece, which throws.
  for (std::size_t start = 0; start <= text.size();) {
    const auto comma = std::min(text.find(',', start), text.size());
    ids.push_back(std::stoull(text.substr(start, comma - start)));
    start = comma + 1;
  }
  return ids;
}

// Writes the ids in a form parse_ids reads back: "2-11" for a consecutive run, "2,5,9" otherwise.
// No ids give an empty text.
std::string show_ids(const std::vector<std::uint64_t>& ids) {
  bool consecutive = true;
  for (std::size_t i = 1; i < ids.size(); ++i) consecutive = consecutive && ids[i] == ids[0] + i;
  if (consecutive && ids.size() > 1)
    return std::to_string(ids.front()) + "-" + std::to_string(ids.back());
  std::string text;
  for (const auto id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

// "MIN-MAX" or "MS", in milliseconds.
Interval parse_interval(const std::string& text) {
  // Without a dash, substr takes the whole text and the maximum equals the minimum, so "200" is a
  // fixed pause.
  const auto dash = text.find('-');
  const auto min = std::stoll(text.substr(0, dash));
  const auto max = dash == std::string::npos ? min : std::stoll(text.substr(dash + 1));
  if (min < 0 || max < min) throw std::invalid_argument("bad --interval " + text);
  return {std::chrono::milliseconds(min), std::chrono::milliseconds(max)};
}

// A thousand connections need more descriptors than the usual soft limit of 1024.
void raise_descriptor_limit() {
  // Only the soft limit moves, up to the hard one, which a process may do without privileges. A
  // refusal is ignored here; connections that then find no descriptor are counted as failed.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

// Everything is set up before the clock starts: the target, the connections with their scripts,
// then the subscribers. One thread per share then runs its loop until the common deadline, and the
// reports are merged after all have been joined. Returns 0 normally, 1 for a failed --strict
// verdict and 2 when an exception ends the run.
int main(int argc, char** argv) {
  CLI::App app{"Drives a running server over rpc.sock or TCP and reports throughput and latency",
               "orvo_load"};
  std::string socket_path, tcp_address, events_socket, channels_text, interval_text;
  int connections = 8;
  int threads = 2;
  double seconds = 10;
  int users = 1000;
  std::uint64_t first_user = 1;
  std::uint64_t user_step = 1;
  bool dev_callers = true;
  bool mix = false;
  bool idle = false;
  int subscribers = 0;
  int populate_users = 0;
  int populate_channels = 10;
  bool strict = false;
  std::vector<std::string> allowed_errors;
  std::vector<std::string> call_specs{"system.ping={}"};
  auto* socket_option = app.add_option("--socket", socket_path, "Path of rpc.sock");
  app.add_option("--tcp", tcp_address, "HOST:PORT or [IPv6]:PORT of the TCP listener instead")
      ->excludes(socket_option);
  app.add_option("--connections", connections, "Concurrent keep-alive connections");
  app.add_option("--threads", threads, "Event-loop threads the connections are spread over");
  app.add_option("--seconds", seconds, "How long to run");
  app.add_option("--users", users, "Distinct caller ids, shared out among the connections");
  app.add_option("--first-user", first_user, "The first caller id");
  app.add_option("--user-step", user_step, "Distance between caller ids (5: every fifth user)")
      ->check(CLI::PositiveNumber);
  // The leading '!' makes this a negative flag: giving --no-caller sets dev_callers to false.
  app.add_flag("!--no-caller", dev_callers, "Do not put caller_id into params");
  app.add_option("--call", call_specs, "METHOD=PARAMS_JSON, repeatable; cycled per connection");
  app.add_flag("--mix", mix, "Weighted chat-client calls instead of --call (needs --channels)");
  app.add_option("--channels", channels_text, "Channel ids of the mix's users: A-B or A,B,C");
  app.add_option("--interval", interval_text, "Pause between a connection's calls, ms: MIN-MAX");
  app.add_flag("--idle", idle, "One call per connection, then hold the connections until the end");
  app.add_option("--events-socket", events_socket, "Path of events.sock, for --subscribers");
  app.add_option("--subscribers", subscribers, "Event subscribers counting envelopes meanwhile")
      ->needs(app.get_option("--events-socket"));
  app.add_option("--populate", populate_users,
                 "Create this many users and --populate-channels "
                 "channels (dev mode), print their ids and exit");
  app.add_option("--populate-channels", populate_channels,
                 "Channels to spread populated users over");
  app.add_flag("--strict", strict,
               "Exit 1 on a lost connection, an unanswered call or an error "
               "answer whose code is not --allow-error");
  app.add_option("--allow-error", allowed_errors, "An error code --strict accepts, repeatable");
  CLI11_PARSE(app, argc, argv);

  try {
    if (socket_path.empty() && tcp_address.empty())
      throw std::invalid_argument("--socket or --tcp is required");
    const Target target = socket_path.empty() ? tcp_target(tcp_address) : unix_target(socket_path);
    raise_descriptor_limit();

    // Populating is a run of its own that ends here; the ids it prints can be handed to a later
    // run as --first-user and --channels.
    if (populate_users > 0) {
      const Population population =
          populate(target, populate_users, populate_channels, kDevWorkspace);
      std::printf("populated: first_user=%llu users=%d channels=%s\n",
                  static_cast<unsigned long long>(population.first_user), populate_users,
                  show_ids(population.channels).c_str());
      return 0;
    }

    std::vector<CallSpec> calls;
    for (const auto& spec : call_specs) calls.push_back(parse_call_spec(spec));
    // The channel text is parsed only for a mix, since parse_ids throws on the empty default. A
    // mix without --channels therefore stops here.
    MixSettings mix_settings{first_user, users,
                             mix ? parse_ids(channels_text) : std::vector<std::uint64_t>{}};
    // Zero users make callers_of return an empty list, which is how --no-caller keeps caller_id
    // out of the cycled calls.
    const int callers = dev_callers ? users : 0;

    ConnectionCounts counts;
    // At least one share, even for --threads 0, as the modulo below divides by their number.
    std::vector<std::vector<LoadConnection>> shares(static_cast<std::size_t>(std::max(threads, 1)));
    for (int i = 0; i < connections; ++i) {
      const int fd = connect_to(target);
      if (fd < 0) {
        // Only the first failure is printed, so that a server that is down does not give a
        // thousand equal lines; the rest are just counted.
        if (counts.failed++ == 0)
          std::fprintf(stderr, "connect to %s: %s\n", target.shown.c_str(), std::strerror(errno));
        continue;
      }
      // The index is i and not the number opened, so a failed connection leaves its own users
      // unused and does not shift the shares of the others.
      auto ids = callers_of(i, connections, first_user, callers, user_step);
      // The seed follows the connection's index, so connections differ from each other while a
      // repeated run gives each the same seed.
      auto script =
          mix ? make_mix_script(mix_settings, std::move(ids), static_cast<std::uint32_t>(i + 1))
              : make_cycle_script(calls, std::move(ids));
      // Deals the opened connections out in turn: 5 of them over 2 threads make shares of 3 and 2.
      shares[counts.opened++ % shares.size()].push_back({fd, std::move(script)});
    }

    // Subscribers connect before the first call is made, so that events caused by the earliest
    // calls can be counted too.
    std::optional<Subscribers> listeners;
    if (subscribers > 0) listeners.emplace(unix_target(events_socket), subscribers);

    // Expects only the connections that opened; one that failed belongs to no loop and could never
    // report itself settled.
    HoldAnnouncer announcer(counts.opened);
    RunSettings settings;
    if (!interval_text.empty()) settings.interval = parse_interval(interval_text);
    if (idle) settings.hold = &announcer;
    // Taken after connecting, so the time spent opening connections counts neither towards the run
    // nor in its rates.
    const auto started = Clock::now();
    settings.deadline = started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
    // Sized up front, one slot per thread: each loop writes only its own, so no lock is needed and
    // no slot moves meanwhile.
    std::vector<RunReport> reports(shares.size());
    std::vector<std::thread> loops;
    for (std::size_t t = 0; t < shares.size(); ++t) {
      // t is captured by value because the loop goes on changing it while the thread starts. The
      // rest is captured by reference and stays alive until the join below.
      loops.emplace_back([&, t] {
        reports[t] = run_loop(std::move(shares[t]), settings, static_cast<std::uint32_t>(t + 1));
      });
    }
    for (auto& loop : loops) loop.join();
    // Measured after the joins, so it includes the wait for calls still in flight at the deadline
    // and can exceed --seconds.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

    RunReport total;
    for (const auto& report : reports) total.merge(report);
    print_report(total, elapsed, counts);
    // Draining comes after the loops have ended, when no more calls are being sent. It waits for
    // 300 ms without a frame, 5 s at most, and elapsed was fixed before, so this wait does not
    // lower the event rate.
    if (listeners)
      print_events(listeners->drain(std::chrono::milliseconds(300), std::chrono::seconds(5)),
                   elapsed);
    // Without --strict, lost connections and error answers show only in the report and the exit
    // status stays 0.
    if (!strict) return 0;
    const bool clean = clean_run(total, counts, allowed_errors);
    std::printf("verdict: %s\n", clean ? "clean" : "FAILED");
    return clean ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvo_load: %s\n", e.what());
    return 2;
  }
}
