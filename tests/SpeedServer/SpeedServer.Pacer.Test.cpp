#include "SpeedServer.Pacer.h"
#include "SpeedServer.Server.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono;

namespace {

// A clock that only moves when the pacer sleeps or the test says so.
struct TFakeTime {
  TPacer::TClock::time_point Now{};
  std::vector<milliseconds> Sleeps;

  TPacer Pacer(uint64_t BytesPerSecond) {
    return TPacer(
        BytesPerSecond, [this] { return Now; },
        [this](TPacer::TClock::time_point Until) {
          Sleeps.push_back(duration_cast<milliseconds>(Until - Now));
          Now = Until;
        });
  }
};

} // namespace

TEST(Pacer, HoldsATransferToItsRate) {
  TFakeTime Time;
  TPacer Pacer = Time.Pacer(1'000'000); // 1 MB/s: 10 ms pieces of 10 kB
  EXPECT_EQ(Pacer.PieceSize(256 * 1024), 10'000u);
  EXPECT_EQ(Pacer.PieceSize(4096), 4096u);
  auto Start = Time.Now;
  for (int Piece = 0; Piece < 100; ++Piece)
    Pacer.Pace(10'000);
  EXPECT_EQ(duration_cast<milliseconds>(Time.Now - Start), milliseconds(1000));
  EXPECT_EQ(Time.Sleeps.front(), milliseconds(10));
}

TEST(Pacer, OversleepIsMadeUpAndAStallGivesOnlyAShortBurst) {
  TFakeTime Time;
  TPacer Pacer = Time.Pacer(1'000'000);
  Pacer.Pace(10'000);
  Time.Now += milliseconds(3); // the sleep ran 3 ms long
  Pacer.Pace(10'000);
  EXPECT_EQ(Time.Sleeps.back(), milliseconds(7));

  Time.Now += seconds(5); // the peer stalled
  Time.Sleeps.clear();
  for (int Piece = 0; Piece < 5; ++Piece)
    Pacer.Pace(10'000);
  // 20 ms of burst are allowed: the first two pieces go at once, the rest are paced.
  ASSERT_EQ(Time.Sleeps.size(), 3u);
  EXPECT_EQ(Time.Sleeps[0], milliseconds(10));
}

TEST(Pacer, WithoutARateNothingWaits) {
  TFakeTime Time;
  TPacer Pacer = Time.Pacer(0);
  Pacer.Pace(1 << 30);
  EXPECT_TRUE(Time.Sleeps.empty());
  EXPECT_EQ(Pacer.PieceSize(4096), 4096u);
}

TEST(Pacer, RateOption) {
  struct {
    const char *Text;
    uint64_t BytesPerSecond;
  } Good[] = {{"0", 0}, {"100", 12'500'000}, {"2.5", 312'500}, {"1000000", 125'000'000'000}};
  for (const auto &G : Good)
    EXPECT_EQ(ParseRateBytesPerSecond(G.Text), G.BytesPerSecond) << G.Text;
  for (const char *Bad : {"", "-1", "fast", "10x", "1e7", "nan", "0.000001"})
    EXPECT_THROW(ParseRateBytesPerSecond(Bad), ESpeedServerError) << Bad;
}
