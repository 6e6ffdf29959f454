/*
 * Exercises the periodic timer on real threads, and the watch for wall clock jumps on invented
 * times. The timer tests poll atomics that the handler sets and rely on destruction to end the
 * timer's thread. The jump tests need no waiting, because they pass both the wall time and the
 * steady time as arguments.
 */
#include "Core.DB.h"
#include "Core.Journal.h"
#include "Core.Logger.h"
#include "Core.Timer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

TEST(Timer, TicksOnItsOwnThreadAndStopsAtOnceBetweenTicks) {
  std::atomic<int> Ticks{0};
  std::thread::id TickThread;
  auto Timer = std::make_unique<TTimer>(
      [&](TTimer &) {
        TickThread = std::this_thread::get_id();
        ++Ticks;
      },
      20ms);
  while (Ticks < 3)
    std::this_thread::sleep_for(1ms);
  EXPECT_NE(TickThread, std::this_thread::get_id());

  // A one-hour timer is stopped by its shutdown event, not by the end of the hour (the
  // bound is a hang guard).
  int Calls = 0;
  auto Slow = std::make_unique<TTimer>([&](TTimer &) { ++Calls; }, 1h);
  auto Begin = TClock::now();
  Slow.reset();
  EXPECT_LT(TClock::now() - Begin, 10s);
  // The first tick comes only after a full interval, so the handler ran neither at the start nor
  // on shutdown.
  EXPECT_EQ(Calls, 0);
}

TEST(Timer, DestroyWaitsForARunningHandlerAndNoTickFollows) {
  std::atomic<int> Ticks{0};
  std::atomic<bool> InHandler{false}, Finished{false};
  auto Timer = std::make_unique<TTimer>(
      [&](TTimer &) {
        ++Ticks;
        InHandler = true;
        // Long enough for many intervals of 5 ms to pass while the handler runs, so that overdue
        // ticks would show in the count.
        std::this_thread::sleep_for(150ms);
        Finished = true;
      },
      5ms);
  while (!InHandler)
    std::this_thread::sleep_for(1ms);
  Timer.reset();
  EXPECT_TRUE(Finished);
  EXPECT_EQ(Ticks, 1);
}

TEST(Timer, ExceptionEndsTheThreadWithOneFatalEntry) {
  TTempDir Dir;
  auto Db = std::make_unique<TDatabase>(Dir.Path());
  Logger = new TLogger();
  Logger->SetJournalStore(std::make_unique<TDatabaseJournal>(*Db));
  std::atomic<int> Calls{0};
  auto Timer = std::make_unique<TTimer>(
      [&](TTimer &) {
        ++Calls;
        throw std::runtime_error("tick failed");
      },
      5ms);
  while (!Timer->Finished())
    std::this_thread::sleep_for(1ms);
  // Six more intervals pass, so a thread that had survived the exception would have ticked again.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Calls, 1);
  Timer.reset();

  bool Exited = false;
  Logger->SetExitHandler([&] { Exited = true; });
  Logger->Flush();
  EXPECT_TRUE(Exited);
  auto Rows = TSQLiteReader(Dir.File("Vantor.DB"))
                  .Rows("SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT ORDER BY ID");
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_EQ(Rows[0], (std::vector<std::string>{"TTimer FATAL: tick failed", "0"}));
  EXPECT_EQ(Rows[1][0], "Internal error: service will be restarted");
  // The journal store was built on *Db, so the logger has to go before Db leaves scope.
  FreeAndNil(Logger);
}

TEST(ClockJumpWatch, ReportsStepsOfTheWallClockBeyondTheTolerance) {
  using namespace std::chrono;
  const system_clock::time_point Base = system_clock::from_time_t(1767225600);
  struct TCase {
    int64_t WallMs, SteadyMs; // since the first call
    int64_t Step;
  } Cases[] = {
      {1000, 1000, 0},             // a tick
      {6000, 2000, 0},             // a late tick: both clocks moved on
      {60000, 56000, 0},           // 4 s of slewing is no step
      {86460000, 58000, 86398000}, // set forward by a day
      {82862000, 60000, -3600000}, // set back by an hour
      {82863000, 61000, 0},        // and ticking on from there
  };
  // One watch serves all cases in order, since a step is measured from the previous call. In the
  // second case the wall clock gains 5000 - 1000 = 4000 ms, which is tolerated; in the fourth it
  // moves 86400000 ms against 2000, a step of 86398000.
  TClockJumpWatch Watch;
  EXPECT_EQ(Watch.Check(Base, 0), 0) << "the first call has nothing to compare";
  for (const TCase &C : Cases)
    EXPECT_EQ(Watch.Check(Base + milliseconds(C.WallMs), C.SteadyMs), C.Step) << C.WallMs;
}

// The sign turns into the wording and the milliseconds are rounded to the nearest second: -3599600
// reads as set back by 3600 s.
TEST(ClockJumpWatch, NamesTheDirectionAndTheSeconds) {
  EXPECT_EQ(ClockJumpText(86398000).rfind("The system clock was set forward by 86398 s; ", 0), 0u)
      << ClockJumpText(86398000);
  EXPECT_EQ(ClockJumpText(-3599600).rfind("The system clock was set back by 3600 s; ", 0), 0u)
      << ClockJumpText(-3599600);
}
