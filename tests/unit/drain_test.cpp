/*
 * Tests the gate that lets a stopping server finish its answers: each ticket counts as an open
 * answer until it is destroyed, and after the stop new tickets are refused but still counted.
 */
#include "http/drain.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace orvo::http {
namespace {

using namespace std::chrono_literals;

TEST(Drain, AdmitsUntilTheStopAndWaitsForEveryTicket) {
  Drain drain;
  std::optional<Drain::Ticket> before(drain.enter());
  EXPECT_TRUE(before->admitted());
  EXPECT_FALSE(drain.stopping());

  drain.begin_stop();
  EXPECT_TRUE(drain.stopping());
  std::optional<Drain::Ticket> after(drain.enter());
  EXPECT_FALSE(after->admitted());
  EXPECT_EQ(drain.answering(), 2u);

  // Refused requests are waited for too: their answers are still being written.
  before.reset();
  // The refused ticket is still held, so the wait runs to its deadline and reports one left.
  EXPECT_EQ(drain.wait_answered(Drain::Clock::now() + 20ms), 1u);

  std::thread answer([&] {
    std::this_thread::sleep_for(50ms);
    after.reset();
  });
  const auto start = Drain::Clock::now();
  EXPECT_EQ(drain.wait_answered(start + 10s), 0u);
  // The ticket goes after about 50 ms; returning well before the 10 s deadline shows that its
  // release ends the wait.
  EXPECT_LT(Drain::Clock::now() - start, 5s);
  answer.join();
}

}  // namespace
}  // namespace orvo::http
