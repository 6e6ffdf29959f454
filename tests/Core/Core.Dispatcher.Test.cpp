// The retry policy the alert e-mails and webhook notices share, driven through a
// transport whose every delivery the test decides, on a steady clock in the test's hand.

#include "Core.Dispatcher.h"

#include "TempJournal.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// How the transport ends the next delivery.
enum class TDeliveryEnd {
  Delivered,
  TemporaryError, // EDeliveryError, not permanent
  Refused,        // EDeliveryError, permanent
  StartThrows,    // Start throws a plain std::runtime_error
  OtherFailure,   // the outcome carries a std::logic_error
};

struct TDispatchNote : TDispatchItem {
  std::string Title;
};

// Start settles each delivery at once and parks its outcome in FDone until Collect takes it. FEnds
// has a lock because the test adds ends while the dispatcher's thread takes them. FDone has none,
// so Start, Collect and Abandon must all run on one thread.
class TScriptedTransport final : public IDispatchTransport {
public:
  // Ends left unscripted are deliveries.
  void Script(std::initializer_list<TDeliveryEnd> Ends) {
    std::lock_guard Lock(FLock);
    FEnds.insert(FEnds.end(), Ends);
  }
  int Starts() const { return FStarts.load(); }

  void Start(const std::string &Lane, const TDispatchItem &, const TStopping &) override {
    // Counted before the end is chosen, so a start that throws is counted too.
    ++FStarts;
    const TDeliveryEnd End = NextEnd();
    // This end leaves no outcome in FDone: the dispatcher learns of the failure only from the
    // exception.
    if (End == TDeliveryEnd::StartThrows)
      throw std::runtime_error("no handle");
    // Stays null for a delivery, which is how an outcome without a failure is told from the
    // others.
    std::exception_ptr Failure;
    if (End == TDeliveryEnd::TemporaryError)
      Failure = std::make_exception_ptr(EDeliveryError("busy", false));
    else if (End == TDeliveryEnd::Refused)
      Failure = std::make_exception_ptr(EDeliveryError("gone", true));
    else if (End == TDeliveryEnd::OtherFailure)
      Failure = std::make_exception_ptr(std::logic_error("odd answer"));
    FDone.push_back({Lane, Failure});
  }
  // The exchange leaves FDone empty, so an outcome is handed over once.
  std::vector<TOutcome> Collect() override { return std::exchange(FDone, {}); }
  void Wait(std::chrono::milliseconds Wait) override { FWake.WaitFor(Wait); }
  void Wake() override { FWake.SetEvent(); }
  void Abandon() override { FDone.clear(); }

  std::string ExpiredLine(const TDispatchItem &Item, long long Hours) const override {
    return Title(Item) + " expired after " + std::to_string(Hours) + " h";
  }
  std::string RefusedLine(const TDispatchItem &Item, const std::string &Reason) const override {
    return Title(Item) + " refused: " + Reason;
  }
  std::string RetryLine(const TDispatchItem &Item, const std::string &Reason,
                        const std::string &Wait) const override {
    return Title(Item) + " failed: " + Reason + "; again in " + Wait;
  }
  std::string LimitLine(int Dropped, int Hour, int Limit) const override {
    return std::to_string(Dropped) + " dropped at " + std::to_string(Hour) + ", limit " +
           std::to_string(Limit);
  }

private:
  static std::string Title(const TDispatchItem &Item) {
    // The cast is unchecked: each item given to this transport must be a TDispatchNote, which
    // holds because Queue makes nothing else.
    return static_cast<const TDispatchNote &>(Item).Title;
  }
  // Ends are taken in the order of the Start calls, whatever the lane, so a test with several
  // lanes must script an end only when it knows which lane starts next.
  TDeliveryEnd NextEnd() {
    std::lock_guard Lock(FLock);
    if (FEnds.empty())
      return TDeliveryEnd::Delivered;
    const TDeliveryEnd End = FEnds.front();
    FEnds.pop_front();
    return End;
  }

  std::mutex FLock;
  std::deque<TDeliveryEnd> FEnds;
  std::atomic<int> FStarts{0};
  TEvent FWake{false, false};
  std::vector<TOutcome> FDone;
};

class TTestDispatcher final : public TDispatcher {
public:
  TTestDispatcher(std::unique_ptr<IDispatchTransport> Transport, TOptions Options)
      : TDispatcher(std::move(Transport), std::move(Options)) {
    Start();
  }
  // Stops the thread here, while the derived object is still whole, rather than leaving it to the
  // base destructor.
  ~TTestDispatcher() override { StopAndWait(); }
  void Queue(const std::string &Lane, const std::string &Title) {
    auto Note = std::make_unique<TDispatchNote>();
    Note->Title = Title;
    Enqueue(Lane, std::move(Note));
  }
};

class DispatcherPolicy : public testing::Test {
protected:
  DispatcherPolicy() {
    auto Owned = std::make_unique<TScriptedTransport>();
    // The dispatcher takes ownership below; this pointer is only for scripting and counting, and
    // is valid as long as Dispatcher lives.
    Transport = Owned.get();
    TDispatcher::TOptions Options;
    // The wall clock stands still at 10:00, so however far Advance moves the steady clock, the
    // hour of the day does not change.
    Options.Clock = [] { return LocalTimePoint(2026, 3, 7, 10, 0, 0); };
    Options.Steady = [this] { return std::chrono::steady_clock::time_point(Now.load()); };
    // The steady clock moves without waking anybody, so the dispatcher must look again often to
    // notice an Advance quickly.
    Options.WakeInterval = 5ms;
    Options.ConnectionUp = [] { return true; };
    Options.Counters.Delivered = [this] { ++Delivered; };
    Options.Counters.Failed = [this] { ++Failed; };
    Options.Counters.Dropped = [this](const char *Reason) {
      std::lock_guard Lock(DroppedLock);
      Dropped.push_back(Reason);
    };
    Dispatcher = std::make_unique<TTestDispatcher>(std::move(Owned), std::move(Options));
  }
  void Advance(std::chrono::milliseconds By) {
    // A load followed by a store, not one atomic step: only the test's own thread may call this.
    Now = Now.load() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(By);
  }
  // In these tests type 1 holds the retry warnings and type 0 the lines about dropped notices.
  std::vector<std::string> JournalOf(int Type) {
    std::vector<std::string> Result;
    for (const auto &Entry : Log.Entries())
      if (Entry.Type == Type)
        Result.push_back(Entry.Text);
    return Result;
  }
  std::vector<std::string> DroppedReasons() {
    std::lock_guard Lock(DroppedLock);
    return Dropped;
  }

  TTempJournal Log;
  std::atomic<std::chrono::steady_clock::duration> Now{std::chrono::hours(1000)};
  std::atomic<int> Delivered{0}, Failed{0};
  std::mutex DroppedLock;
  std::vector<std::string> Dropped;
  TScriptedTransport *Transport = nullptr;
  // Declared last so that it is destroyed first: its thread is stopped while the clock, the
  // counters, the lock and the journal that its callbacks use still exist.
  std::unique_ptr<TTestDispatcher> Dispatcher;
};

} // namespace

// Whatever a transport throws, the head waits with one journal line and goes out
// later; the dispatcher's thread never ends over it.
TEST_F(DispatcherPolicy, EveryKindOfFailureBacksOffAndTheNoticeGoesOutLater) {
  struct TCase {
    TDeliveryEnd End;
    const char *Warning;
  } Cases[] = {
      {TDeliveryEnd::TemporaryError, "first failed: busy; again in 1 s"},
      {TDeliveryEnd::StartThrows, "first failed: no handle; again in 1 s"},
      {TDeliveryEnd::OtherFailure, "first failed: odd answer; again in 1 s"},
  };
  int Round = 0;
  for (const TCase &C : Cases) {
    // The counters run on over the cases, so Round is the total that each of them must reach. All
    // rounds use lane "a", and each warning again says 1 s: a delivery starts the waits anew.
    ++Round;
    Transport->Script({C.End});
    Dispatcher->Queue("a", "first");
    // Must be an ASSERT, since back() below needs at least one entry. The warning has to be in the
    // journal by the time the failure is counted.
    ASSERT_TRUE(WaitUntil([&] { return Failed.load() == Round; })) << C.Warning;
    EXPECT_EQ(JournalOf(1).back(), C.Warning);
    EXPECT_EQ(Dispatcher->QueuedCount(), 1) << C.Warning;
    EXPECT_FALSE(Dispatcher->Finished()) << C.Warning;
    Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return Delivered.load() == Round; })) << C.Warning;
    EXPECT_EQ(Dispatcher->QueuedCount(), 0) << C.Warning;
  }
  EXPECT_TRUE(JournalOf(0).empty());
}

TEST_F(DispatcherPolicy, WaitsDoubleUpToTheLongestAndEachLaneWaitsAlone) {
  Transport->Script({TDeliveryEnd::TemporaryError});
  Dispatcher->Queue("slow", "head");
  ASSERT_TRUE(WaitUntil([&] { return Failed.load() == 1; }));
  // Another lane is not held back by the waiting head.
  Dispatcher->Queue("other", "beside");
  ASSERT_TRUE(WaitUntil([&] { return Delivered.load() == 1; }));
  // Scripted only after the other lane's delivery, which would otherwise have taken the first of
  // these ends.
  Transport->Script({TDeliveryEnd::TemporaryError, TDeliveryEnd::TemporaryError});
  for (int Step = 2; Step <= 3; ++Step) {
    // Steps 2 and 3 advance by 1 s and 2 s, exactly the wait that the failure before them set. The
    // third failure then sets 4 s.
    Advance(std::chrono::seconds(1 << (Step - 2)));
    ASSERT_TRUE(WaitUntil([&] { return Failed.load() == Step; })) << Step;
  }
  // Three of the four seconds: the head still waits.
  Advance(3s);
  // That nothing happens cannot be waited for, so the thread gets 50 ms, about ten of its 5 ms
  // wake-ups, to start the head too early.
  std::this_thread::sleep_for(50ms);
  // Three starts of the head and one of the other lane's notice.
  EXPECT_EQ(Transport->Starts(), 4);
  Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return Delivered.load() == 2; }));
  EXPECT_EQ(JournalOf(1), (std::vector<std::string>{"head failed: busy; again in 1 s",
                                                    "head failed: busy; again in 2 s",
                                                    "head failed: busy; again in 4 s"}));
}

TEST_F(DispatcherPolicy, RefusedTwiceIsDroppedCountedAndTheNextGoesOut) {
  // The first refusal is retried after 1 s and only the second drops the notice. "behind" then
  // finds the script empty and is delivered.
  Transport->Script({TDeliveryEnd::Refused, TDeliveryEnd::Refused});
  Dispatcher->Queue("a", "refused");
  Dispatcher->Queue("a", "behind");
  ASSERT_TRUE(WaitUntil([&] { return Failed.load() == 1; }));
  Advance(1s);
  // The delivery of "behind" can come only after the head was dropped, so the counts and journal
  // lines below are settled by then.
  ASSERT_TRUE(WaitUntil([&] { return Delivered.load() == 1; }));
  EXPECT_EQ(Failed.load(), 2);
  EXPECT_EQ(DroppedReasons(), std::vector<std::string>{"refused"});
  EXPECT_EQ(JournalOf(0), std::vector<std::string>{"refused refused: gone"});
  EXPECT_TRUE(JournalOf(1).empty()) << "a refusal waits without a warning";
}

TEST_F(DispatcherPolicy, ExpiredAndOverTheHourlyLimitAreDroppedAndCounted) {
  Transport->Script({TDeliveryEnd::TemporaryError});
  Dispatcher->Queue("b", "stale");
  ASSERT_TRUE(WaitUntil([&] { return Failed.load() == 1; }));
  // Just over 24 hours, which also ends the 1 s retry wait. The script is empty, so another
  // attempt would have delivered the notice; the journal line shows that it expired instead.
  Advance(24h + 1ms);
  ASSERT_TRUE(WaitUntil([&] { return Dispatcher->QueuedCount() == 0; }));
  EXPECT_EQ(JournalOf(0), std::vector<std::string>{"stale expired after 24 h"});
  // Each notice has a lane of its own, so none waits behind another, and the fixed wall clock puts
  // all of them in the same hour. One more than the limit leaves exactly one to drop.
  for (int I = 0; I < TDispatcher::HourlyLimit + 1; ++I)
    Dispatcher->Queue("lane" + std::to_string(I), "n" + std::to_string(I));
  ASSERT_TRUE(WaitUntil([&] { return Dispatcher->QueuedCount() == 0; }));
  EXPECT_EQ(Delivered.load(), TDispatcher::HourlyLimit);
  // The reasons are in the order of the drops: "expired" from the first half, then a single
  // "hourly_limit".
  EXPECT_EQ(DroppedReasons(), (std::vector<std::string>{"expired", "hourly_limit"}));
}
