/*
 * Runs a blocked WaitTurn on a second thread while the test thread changes the throttle and then
 * checks how the wait ends. TWaiter holds that second thread, its cancel flag and its result. Both
 * tests use limits with two check slots and an hour of back-off, so an address once blocked stays
 * blocked until the test cancels it or frees a slot.
 */
#include "Core.Http.Guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A bound so wide that only a hang breaks it.
constexpr auto HangGuard = 20s;

// WaitTurn of Address on a thread of its own.
struct TWaiter {
  // Declared before Result on purpose: members are destroyed in reverse order, and the future of
  // std::async blocks in its destructor until the thread ends, so the flag outlives the thread
  // that uses it.
  std::atomic<bool> Cancelled{false};
  std::future<bool> Result;

  TWaiter(TLoginThrottle &Throttle, const std::string &Address) {
    Result = std::async(std::launch::async, [&Throttle, Address, this] {
      return Throttle.WaitTurn(Address, Cancelled);
    });
  }
  bool Waiting() { return Result.wait_for(50ms) == std::future_status::timeout; }
};

TServerLimits SlowLimits() {
  TServerLimits Limits;
  Limits.LoginDelay = 3600s; // a failed address waits longer than any test
  Limits.LoginDelayMax = 3600s;
  Limits.ConcurrentChecks = 2;
  Limits.LoginRate = 1000;
  return Limits;
}

} // namespace

TEST(LoginThrottle, AnEvictedConnectionStopsWaitingForItsTurn) {
  const TServerLimits Limits = SlowLimits();
  struct {
    const char *What;
    std::function<void(TLoginThrottle &)> Block; // makes 10.0.0.9 wait
  } Cases[] = {
      {"back-off after a failure",
       [](TLoginThrottle &T) {
         std::atomic<bool> No{false};
         ASSERT_TRUE(T.WaitTurn("10.0.0.9", No));
         T.Failed("10.0.0.9");
       }},
      {"every check slot taken by other addresses",
       [](TLoginThrottle &T) {
         std::atomic<bool> No{false};
         ASSERT_TRUE(T.WaitTurn("10.0.0.1", No));
         ASSERT_TRUE(T.WaitTurn("10.0.0.2", No));
       }},
  };
  for (const auto &C : Cases) {
    TLoginThrottle Throttle(Limits);
    C.Block(Throttle);
    TWaiter Waiter(Throttle, "10.0.0.9");
    EXPECT_TRUE(Waiter.Waiting()) << C.What;
    // The flag goes up before Wake; in the other order the waiter could wake, see false and go
    // back to sleep.
    Waiter.Cancelled = true;
    Throttle.Wake();
    ASSERT_EQ(Waiter.Result.wait_for(HangGuard), std::future_status::ready) << C.What;
    EXPECT_FALSE(Waiter.Result.get()) << C.What;
  }
}

TEST(LoginThrottle, TrustedAddressesNeedNoCheckSlot) {
  const TServerLimits Limits = SlowLimits();
  TLoginThrottle Throttle(Limits);
  std::atomic<bool> No{false};
  ASSERT_TRUE(Throttle.WaitTurn("10.0.0.1", No));
  ASSERT_TRUE(Throttle.WaitTurn("10.0.0.2", No));
  // Both slots are taken: an untrusted address waits, loopback does not.
  TWaiter Untrusted(Throttle, "10.0.0.3");
  EXPECT_TRUE(Untrusted.Waiting());
  EXPECT_TRUE(Throttle.Trusted("127.0.0.1"));
  EXPECT_TRUE(Throttle.WaitTurn("127.0.0.1", No));
  Throttle.Succeeded("127.0.0.1");
  // A success frees its slot and makes its address trusted.
  EXPECT_FALSE(Throttle.Trusted("10.0.0.1"));
  Throttle.Succeeded("10.0.0.1");
  EXPECT_TRUE(Throttle.Trusted("10.0.0.1"));
  ASSERT_EQ(Untrusted.Result.wait_for(HangGuard), std::future_status::ready);
  EXPECT_TRUE(Untrusted.Result.get());
  Throttle.Failed("10.0.0.3");
  EXPECT_FALSE(Throttle.Trusted("10.0.0.3"));
  EXPECT_TRUE(Throttle.WaitTurn("10.0.0.1", No)) << "trusted: no slot needed";
  Throttle.Release("10.0.0.1");
  Throttle.Release("10.0.0.2");
}
