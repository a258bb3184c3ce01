// GET /ready in process: the answer follows whether the database takes a commit, and a probe's
// outcome stands for two seconds, however often the route is asked.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handler_fixture.hpp"
#include "http/routes.hpp"
#include "state/readiness.hpp"

namespace orvo::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

const Readiness::Clock::time_point kStart{seconds(1000)};

class ReadyAnswer : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // Counts the probe's commits in the file itself.
    exec(
        "CREATE TABLE probe_commits (n INTEGER);"
        "CREATE TRIGGER count_probe_insert AFTER INSERT ON readiness_probe "
        "BEGIN INSERT INTO probe_commits VALUES (1); END;"
        "CREATE TRIGGER count_probe_update AFTER UPDATE ON readiness_probe "
        "BEGIN INSERT INTO probe_commits VALUES (1); END;");
  }

  std::int64_t probe_commits() { return rows("SELECT COUNT(*) FROM probe_commits")[0][0]; }
  void set_read_only(bool read_only) {
    exec(read_only ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0");
  }
};

TEST_F(ReadyAnswer, WritableDatabaseIsReadyAndKeepsOneProbeRow) {
  const auto answer = http::answer_ready(state_, kStart);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "ready");
  EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
  http::answer_ready(state_, kStart + seconds(5));
  EXPECT_EQ(rows("SELECT id FROM readiness_probe"), nlohmann::json::parse("[[1]]"));
  EXPECT_EQ(probe_commits(), 2);
}

TEST_F(ReadyAnswer, DatabaseThatRefusesWritesIsNotReadyAndSaysWhy) {
  set_read_only(true);
  const auto answer = http::answer_ready(state_, kStart);
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, "database does not accept writes: attempt to write a readonly database");
  EXPECT_THAT(answer.body, Not(HasSubstr("\n")));
  EXPECT_EQ(http::answer_ready_known(state_, kStart + seconds(1))->status, 503u);

  set_read_only(false);
  EXPECT_EQ(http::answer_ready(state_, kStart + seconds(3)).status, 200u);
}

// Outcomes up to two seconds old are answered as they are; an older one is probed again.
TEST_F(ReadyAnswer, OutcomeStandsForTwoSeconds) {
  http::answer_ready(state_, kStart);
  set_read_only(true);
  struct Case {
    Readiness::Clock::duration after;
    unsigned status;
    std::int64_t commits;
  };
  for (const Case& c : {Case{milliseconds(0), 200, 1}, Case{milliseconds(1999), 200, 1},
                        Case{seconds(2), 200, 1}, Case{milliseconds(2001), 503, 1}}) {
    SCOPED_TRACE(c.after.count());
    EXPECT_EQ(http::answer_ready(state_, kStart + c.after).status, c.status);
    EXPECT_EQ(probe_commits(), c.commits);  // the failed probe committed nothing
  }
  // The failure was probed at 2.001 s: it stands until 4.001 s.
  EXPECT_EQ(http::answer_ready_known(state_, kStart + milliseconds(4001))->status, 503u);
  EXPECT_FALSE(http::answer_ready_known(state_, kStart + milliseconds(4002)));
}

TEST_F(ReadyAnswer, KnownAnswerNeverProbes) {
  EXPECT_FALSE(http::answer_ready_known(state_, kStart));
  EXPECT_EQ(probe_commits(), 0);
}

// Callers that come while a probe runs take its outcome instead of probing again.
TEST(Readiness, CallersDuringAProbeShareIt) {
  Readiness readiness;
  std::mutex mutex;
  std::condition_variable changed;
  bool probing = false;
  bool release = false;
  int probes = 0;
  const auto probe = [&] {
    std::unique_lock lock(mutex);
    ++probes;
    probing = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return Readiness::Outcome{false, "full"};
  };
  Readiness::Outcome first;
  Readiness::Outcome second;
  std::thread prober([&] { first = readiness.check(kStart, probe); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return probing; });
  }
  std::thread waiter([&] { second = readiness.check(kStart, probe); });
  {
    const std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  prober.join();
  waiter.join();
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(first.reason, "full");
  EXPECT_EQ(second.reason, "full");
}

}  // namespace
}  // namespace orvo::test
