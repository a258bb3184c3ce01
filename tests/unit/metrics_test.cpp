// The metrics module: the text format writer, histograms, per-method call counts, the /proc
// readings and the blob walk; and where /metrics is routed.

#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/server_process.hpp"
#include "http/routes.hpp"
#include "metrics/call_metrics.hpp"
#include "metrics/counter.hpp"
#include "metrics/directory_usage.hpp"
#include "metrics/exposition.hpp"
#include "metrics/histogram.hpp"
#include "metrics/instruments.hpp"
#include "metrics/process.hpp"

namespace orvo::metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Upper bounds in ascending order. Divided by 1e6 they print as 0.0005, 0.001 and 0.0025, so
// changing one changes the expected pages below.
constexpr std::array<std::uint64_t, 3> kBounds{500, 1000, 2500};

// Help text and label values are escaped by different rules: both turn a backslash into two and a
// newline into \n, but only label values escape the double quote. Bytes outside ASCII pass through
// unchanged.
TEST(Exposition, FamiliesAndSamplesWithEscapedLabelValues) {
  ExpositionWriter out;
  out.family("orvo_things_total", MetricType::Counter, "Things \"done\", a \\ b\nsecond line.");
  out.sample("orvo_things_total", {{"method", "a\\b\"c\nd"}, {"code", "0"}}, std::uint64_t{7});
  out.sample("orvo_things_total", {{"method", "é ü"}}, std::uint64_t{0});
  out.family("orvo_level", MetricType::Gauge, "A level.");
  out.sample("orvo_level", {}, std::int64_t{-3});
  // A sample needs no family before it: orvo_ratio comes out without HELP or TYPE lines of its
  // own.
  out.sample("orvo_ratio", {}, 0.25);
  // The whole page is compared, so the order of calls and the order of labels within a sample are
  // both part of what is checked.
  EXPECT_EQ(out.take(),
            "# HELP orvo_things_total Things \"done\", a \\\\ b\\nsecond line.\n"
            "# TYPE orvo_things_total counter\n"
            "orvo_things_total{method=\"a\\\\b\\\"c\\nd\",code=\"0\"} 7\n"
            "orvo_things_total{method=\"é ü\"} 0\n"
            "# HELP orvo_level A level.\n"
            "# TYPE orvo_level gauge\n"
            "orvo_level -3\n"
            "orvo_ratio 0.25\n");
}

TEST(Exposition, ValuesReadBackExactlyAndSpecialValuesAreSpelledAsTheFormatWants) {
  EXPECT_EQ(format_value(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_value(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(format_value(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(format_value(1.5), "1.5");
  EXPECT_EQ(format_value(1), "1");
  // The sum is not the double nearest to 0.3, so a writer that rounded to a few digits would read
  // back as a different number.
  EXPECT_EQ(std::stod(format_value(0.1 + 0.2)), 0.1 + 0.2);
}

TEST(Exposition, HistogramBucketsAreCumulativeEndInInfAndCarrySumAndCount) {
  // The values fall 2, 2, 1 and 2 into the four buckets, which the page shows as running totals 2,
  // 4, 5 and 7. Their sum is 16002, written as 0.016002 after the division.
  Histogram histogram(kBounds);
  // On a bound counts in that bound's bucket (le is "less or equal"); past the last, only +Inf.
  for (const std::uint64_t value : {0, 500, 501, 1000, 2500, 2501, 9000}) histogram.observe(value);
  ExpositionWriter out;
  out.family("orvo_wait_seconds", MetricType::Histogram, "Waits.");
  // The divisor scales the bounds and the sum, here from microseconds to seconds; the counts stay
  // as they are.
  out.histogram("orvo_wait_seconds", {{"method", "x"}}, histogram.snapshot(), 1e6);
  EXPECT_EQ(out.take(),
            "# HELP orvo_wait_seconds Waits.\n"
            "# TYPE orvo_wait_seconds histogram\n"
            "orvo_wait_seconds_bucket{method=\"x\",le=\"0.0005\"} 2\n"
            "orvo_wait_seconds_bucket{method=\"x\",le=\"0.001\"} 4\n"
            "orvo_wait_seconds_bucket{method=\"x\",le=\"0.0025\"} 5\n"
            "orvo_wait_seconds_bucket{method=\"x\",le=\"+Inf\"} 7\n"
            "orvo_wait_seconds_sum{method=\"x\"} 0.016002\n"
            "orvo_wait_seconds_count{method=\"x\"} 7\n");

  // Without labels `le` stands alone; a divisor of 1 keeps the unit.
  Histogram empty(kBounds);
  // A histogram that has observed nothing still writes each bucket, its sum and its count, all as
  // zero.
  ExpositionWriter plain;
  plain.histogram("orvo_sizes", {}, empty.snapshot(), 1);
  EXPECT_EQ(plain.take(),
            "orvo_sizes_bucket{le=\"500\"} 0\norvo_sizes_bucket{le=\"1000\"} 0\n"
            "orvo_sizes_bucket{le=\"2500\"} 0\norvo_sizes_bucket{le=\"+Inf\"} 0\n"
            "orvo_sizes_sum 0\norvo_sizes_count 0\n");
}

TEST(CallMetrics, NamesOutsideTheTableShareOneSlotAndOnlyCountedSeriesAreWritten) {
  // Slots and codes are positions in these two lists. The slot just past the last name, 2 here, is
  // the shared one that is written as "unknown".
  CallMetrics calls({"system.ping", "user.get"}, {"0", "-32601"});
  EXPECT_EQ(calls.method_slot("system.ping"), 0u);
  EXPECT_EQ(calls.method_slot("user.get"), 1u);
  // Names match exactly: a change of case, a trailing space or an empty name all lead to the
  // shared slot.
  for (const std::string name : {"nope", "System.Ping", "system.ping ", "<missing>", ""}) {
    EXPECT_EQ(calls.method_slot(name), 2u) << name;
    // Code index 1 stands for "-32601", so the five names add up to 5 calls under that code.
    calls.record(calls.method_slot(name), 1, std::chrono::microseconds(300));
  }
  calls.record(0, 0, std::chrono::microseconds(200));
  // The call itself still counts, giving 2 calls for system.ping, while the sum stays at 200
  // microseconds, or 0.0002 seconds.
  calls.record(0, 0, std::chrono::microseconds(-5));  // a clock step back counts as zero

  ExpositionWriter out;
  calls.write(out);
  const std::string page = out.take();
  EXPECT_THAT(page, HasSubstr("orvo_rpc_calls_total{method=\"system.ping\",code=\"0\"} 2\n"));
  EXPECT_THAT(page, HasSubstr("orvo_rpc_calls_total{method=\"unknown\",code=\"-32601\"} 5\n"));
  // user.get has a slot but no recorded call, so it gets no series.
  EXPECT_THAT(page, Not(HasSubstr("user.get")));
  // The name a caller sent never becomes a label value, which keeps the number of series bounded
  // by the two lists.
  EXPECT_THAT(page, Not(HasSubstr("nope")));
  EXPECT_THAT(page, HasSubstr("orvo_rpc_call_duration_seconds_count{method=\"unknown\"} 5\n"));
  EXPECT_THAT(page,
              HasSubstr("orvo_rpc_call_duration_seconds_sum{method=\"system.ping\"} 0.0002\n"));
}

TEST(Instruments, CommitGroupsAndConnectionsAreCounted) {
  // These figures are shared by the whole process and other tests may have moved them, so each
  // check compares with a reading taken beforehand.
  Instruments& all = instruments();
  const std::uint64_t groups = all.commit_groups.value();
  const std::uint64_t size_sum = all.commit_group_size.snapshot().sum;
  const std::uint64_t flushes = all.commit_flush_us.snapshot().count();
  // The group's size, 3, goes into the sum of the size histogram, and its duration adds one
  // observation to the flush histogram.
  record_commit_group(3, std::chrono::milliseconds(2));
  EXPECT_EQ(all.commit_groups.value(), groups + 1);
  EXPECT_EQ(all.commit_group_size.snapshot().sum, size_sum + 3);
  EXPECT_EQ(all.commit_flush_us.snapshot().count(), flushes + 1);

  const std::int64_t open = all.open_connections[1].value();
  {
    // The object counts one connection for as long as it lives, so the page has to be written
    // inside this block to show open + 1.
    const OpenConnection connection(Listener::Tcp);
    EXPECT_EQ(all.open_connections[1].value(), open + 1);
    ExpositionWriter out;
    write_instruments(out, all);
    EXPECT_THAT(out.take(), HasSubstr("orvo_open_connections{listener=\"tcp\"} " +
                                      std::to_string(open + 1) + "\n"));
  }
  EXPECT_EQ(all.open_connections[1].value(), open);
}

TEST(ProcessStats, ProcStatFieldsAreCountedFromTheLastParenthesis) {
  // A command name may hold spaces and parentheses of its own.
  const std::string stat =
      "4242 (a) b (c) S 1 4242 4242 0 -1 4194560 900 0 0 0 250 125 0 0 20 0 9 0 "
      "88888 123456789 321 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";
  // After the parenthesis that closes "(c)", S is the first field, 250 the twelfth and 88888 the
  // twentieth. Splitting at the first closing parenthesis would shift them all by two.
  const auto parsed = parse_proc_stat(stat);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user_ticks, 250u);
  EXPECT_EQ(parsed->system_ticks, 125u);
  EXPECT_EQ(parsed->start_ticks, 88888u);
  EXPECT_EQ(parsed->virtual_bytes, 123456789u);
  EXPECT_EQ(parsed->resident_pages, 321u);

  // A line that is too short, has no parenthesis or holds a letter in a needed number gives no
  // result at all, not a partly filled one.
  EXPECT_FALSE(parse_proc_stat("4242 (a) S 1 2 3"));
  EXPECT_FALSE(parse_proc_stat("no parenthesis at all"));
  EXPECT_FALSE(parse_proc_stat(std::string(stat).replace(stat.find("250"), 3, "x50")));

  // The boot time is found by its btime label wherever that line stands; without the line there is
  // no value.
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"),
            std::optional<std::uint64_t>(1700000000));
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\n"), std::nullopt);
}

TEST(ProcessStats, ThisProcessReadsPlausibly) {
  const auto stats = read_process_stats();
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->resident_bytes, 0u);
  EXPECT_GE(stats->virtual_bytes, stats->resident_bytes);
  // Expects at least standard input, output and error to be open, so a runner that closes them
  // would fail here.
  EXPECT_GE(stats->open_fds, 3u);
  EXPECT_GE(stats->max_fds, stats->open_fds);
  const auto now = static_cast<double>(std::time(nullptr));
  // std::time gives whole seconds, hence the second of slack. The lower limit assumes that the
  // test process is less than an hour old.
  EXPECT_LE(stats->start_time_seconds, now + 1);
  EXPECT_GT(stats->start_time_seconds, now - 3600);
}

TEST(DirectoryUsage, SumsRegularFilesUpToTheBound) {
  test::TempDir dir;
  const fs::path root = dir.path() / "files";
  fs::create_directories(root / "a" / "b");
  std::ofstream(root / "one") << "12345";
  std::ofstream(root / "a" / "two") << "123";
  std::ofstream(root / "a" / "b" / "three") << "1";
  // Following the link would count "one" twice and give 14 bytes instead of 5 + 3 + 1 = 9.
  fs::create_symlink(root / "one", root / "link");  // not followed, not counted

  const DirectoryUsage whole = measure_directory(root, 100);
  EXPECT_EQ(whole.bytes, 9u);
  EXPECT_EQ(whole.files, 3u);
  EXPECT_TRUE(whole.complete);

  // Six entries: three files, two directories and the link.
  EXPECT_TRUE(measure_directory(root, 6).complete);
  // The order in which a directory is listed is not fixed, so which entry is left out is unknown
  // and only an upper limit on the files can be checked.
  const DirectoryUsage cut = measure_directory(root, 5);
  EXPECT_FALSE(cut.complete);
  EXPECT_LE(cut.files, 3u);

  // A missing directory is measured as empty and complete, not as an error or as a walk cut short.
  const DirectoryUsage none = measure_directory(dir.path() / "absent", 100);
  EXPECT_EQ(none.bytes, 0u);
  EXPECT_TRUE(none.complete);
  EXPECT_EQ(file_size_or_zero(root / "one"), 5u);
  EXPECT_EQ(file_size_or_zero(root / "absent"), 0u);
}

// Counted in on one thread and out on another, from more threads than there are slots.
TEST(SpreadCount, SumsWhatEveryThreadAddedWhereverItIsTakenOut) {
  constexpr int kThreads = 24;
  constexpr int kEach = 1000;
  SpreadCount count;
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread adds 1000, so the sum must be 24000 once all are joined; reading it earlier
    // could miss updates.
    adders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) count.add(1);
    });
  }
  for (auto& adder : adders) adder.join();
  EXPECT_EQ(count.value(), kThreads * kEach);
  // One thread takes out 23995 of what the others added, so a single thread's share may fall far
  // below zero and only the sum has meaning.
  std::thread taker([&] { count.add(-std::int64_t{kThreads} * kEach + 5); });
  taker.join();
  EXPECT_EQ(count.value(), 5);
  count.add(-10);  // a reading between two threads' updates
  // The sum is now 5 - 10 = -5, but the reading stops at zero.
  EXPECT_EQ(count.value(), 0);
}

TEST(Instruments, OnlyTheRefusalStatusesAreCountedEachUnderItsOwn) {
  Instruments& figures = instruments();
  // Reads the counters in array order, which is also the order of kRefusalStatuses, so that
  // positions can be compared before and after.
  const auto refusals = [&] {
    std::vector<std::uint64_t> values;
    for (const Counter& counter : figures.http_refusals) values.push_back(counter.value());
    return values;
  };
  const std::vector<std::uint64_t> before = refusals();
  // Fifteen answers of which eight are refusals. The repeated 429 and 503 show that each status
  // has its own counter and that every answer is counted.
  for (const unsigned status :
       {200u, 304u, 400u, 401u, 404u, 405u, 413u, 415u, 429u, 429u, 500u, 501u, 503u, 503u, 503u}) {
    count_http_answer(status);
  }
  const std::vector<std::uint64_t> after = refusals();
  // By kRefusalStatuses: 400, 413, 429, 501, 503.
  const std::vector<std::uint64_t> expected{1, 1, 2, 1, 3};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(after[i] - before[i], expected[i]) << kRefusalStatuses[i];
  }
}

TEST(Instruments, WorkCountsQueuedUntilStartedBusyWhileItRunsAndNothingOnceGone) {
  const auto& queued = instruments().work_queued[static_cast<std::size_t>(WorkKind::File)];
  const auto& busy = instruments().work_busy[static_cast<std::size_t>(WorkKind::File)];
  const std::int64_t queued_before = queued.value();
  const std::int64_t busy_before = busy.value();
  {
    QueuedWork dropped(WorkKind::File);  // work that never runs, as after a stop
    QueuedWork moved(WorkKind::File);
    // The move hands the count over: two pieces of work are queued although three objects exist,
    // and the emptied one must not subtract again when it is destroyed.
    const QueuedWork holder(std::move(moved));  // counted once, by its holder
    EXPECT_EQ(queued.value() - queued_before, 2);
  }
  // All three objects are gone without being started, and the queue figure is back where it was.
  EXPECT_EQ(queued.value(), queued_before);
  {
    QueuedWork work(WorkKind::File);
    // Starting uses up the queued object: its count leaves the queue at once and the returned
    // object holds the busy count until the block ends.
    const BusyWork running = std::move(work).start();
    EXPECT_EQ(queued.value(), queued_before);
    EXPECT_EQ(busy.value() - busy_before, 1);
  }
  EXPECT_EQ(busy.value(), busy_before);
}

TEST(MetricsRoute, ServedOnTheUnixSocketOnlyAndUnknownOnTcp) {
  const auto unix_get = http::match_route("GET", "/metrics", true);
  ASSERT_TRUE(unix_get.route);
  EXPECT_EQ(*unix_get.route, http::Route::Metrics);
  // HEAD is routed like GET, and the query string plays no part in the match.
  EXPECT_EQ(http::match_route("HEAD", "/metrics?x=1", true).route, http::Route::Metrics);
  const auto unix_post = http::match_route("POST", "/metrics", true);
  EXPECT_FALSE(unix_post.route);
  // The path is known on this listener, so a wrong method gives 405.
  EXPECT_EQ(unix_post.status, 405u);
  for (const char* method : {"GET", "POST"}) {
    // On TCP the path does not exist for any of these methods, so even POST gets 404 and not 405.
    const auto tcp = http::match_route(method, "/metrics", false);
    EXPECT_FALSE(tcp.route);
    EXPECT_EQ(tcp.status, 404u) << method;
  }
}

}  // namespace
}  // namespace orvo::metrics
