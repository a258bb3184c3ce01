// The byte-level parts of the load generator: a wrong split of responses or frames would make
// every figure it prints wrong without failing.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http_response.hpp"
#include "latency_histogram.hpp"
#include "script.hpp"
#include "subscribers.hpp"

namespace orvo::load {
namespace {

TEST(ResponseReader, CutsResponsesArrivingInAnyPieces) {
  // The first length header is in lower case, and the second body is empty, so that response is
  // complete as soon as its head is.
  const std::string stream =
      "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nContent-Type: application/json\r\n\r\n{\"a\"}"
      "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  // One byte at a time splits at each position, 7 cuts inside the heads, and 1000 exceeds the
  // stream, so both responses arrive in one append.
  for (std::size_t piece : {1u, 7u, 1000u}) {
    ResponseReader reader;
    std::vector<Response> responses;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.append(stream.data() + at, std::min(piece, stream.size() - at));
      while (auto response = reader.next()) responses.push_back(*response);
    }
    ASSERT_EQ(responses.size(), 2u) << piece;
    EXPECT_EQ(responses[0].status, 200u);
    EXPECT_EQ(responses[0].body, "{\"a\"}");
    EXPECT_FALSE(responses[0].closes);
    EXPECT_EQ(responses[1].status, 413u);
    EXPECT_TRUE(responses[1].closes);
  }
}

TEST(ResponseReader, RefusesAHeadItCannotFrame) {
  ResponseReader reader;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  reader.append(chunked.data(), chunked.size());
  // The head is complete but has no length, so `next` throws instead of waiting for more bytes.
  EXPECT_THROW(reader.next(), std::runtime_error);
}

TEST(FrameCounter, CountsFramesSplitAnywhere) {
  // Frames of 3, 0 and 300 bytes.
  std::string stream = std::string("\0\0\0\3abc", 7) + std::string("\0\0\0\0", 4) +
                       std::string("\0\0\1\x2c", 4) + std::string(300, 'x');
  // Lengths are four bytes, highest first: 0x01 0x2c is 300. Of the 315 bytes, a piece of 311
  // leaves the last four for a second feed.
  for (std::size_t piece : {1u, 2u, 5u, 311u}) {
    FrameCounter counter;
    std::uint64_t frames = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      frames += counter.feed(stream.data() + at, std::min(piece, stream.size() - at));
    }
    EXPECT_EQ(frames, 3u) << piece;
  }
}

TEST(LatencyHistogram, PercentilesWithinTheBucketWidth) {
  LatencyHistogram first, second;
  // 1..1000 µs, split over two histograms as over two threads.
  for (int us = 1; us <= 1000; ++us) {
    (us % 2 ? first : second).record(std::chrono::microseconds(us));
  }
  first.merge(second);
  EXPECT_EQ(first.count(), 1000u);
  // A bucket spans at most 1/64 of its lower end, about 1.6%, so 2% is enough room.
  EXPECT_NEAR(first.percentile_us(0.50), 500, 500 * 0.02);
  EXPECT_NEAR(first.percentile_us(0.99), 990, 990 * 0.02);
  EXPECT_DOUBLE_EQ(first.max_us(), 1000);
  // 1,000,000 ns falls in the bucket from 999,424 to 1,007,615 ns, whose middle is about 1003.5
  // µs; only the cap at the maximum keeps the result at 1000.
  EXPECT_LE(first.percentile_us(1.0), 1000);
  EXPECT_EQ(LatencyHistogram().percentile_us(0.5), 0);
}

// A stepped range of callers (every fifth user, all members of the same channels) must still give
// each user to exactly one connection.
TEST(CallersOf, SharesSteppedUsersOutAmongConnections) {
  using Ids = std::vector<std::uint64_t>;
  EXPECT_EQ(callers_of(0, 2, 10, 5, 5), (Ids{10, 20, 30}));
  EXPECT_EQ(callers_of(1, 2, 10, 5, 5), (Ids{15, 25}));
  EXPECT_EQ(callers_of(3, 4, 10, 2, 5), (Ids{15}));
  EXPECT_EQ(callers_of(1, 2, 10, 3), (Ids{11}));
  EXPECT_TRUE(callers_of(0, 2, 10, 0, 5).empty());
}

}  // namespace
}  // namespace orvo::load
