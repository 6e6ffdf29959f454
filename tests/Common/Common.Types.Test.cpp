/*
 * Exercises the shared base types: lockable containers, GUID text, managed items as JSON, events,
 * worker threads, version and printf formatting, and JSON parsing with a depth limit. The tests
 * share no state. Two helpers make hidden effects visible: one counts living objects through a
 * reference, the other runs a lambda on a waitable thread and keeps the text of an exception that
 * escapes it.
 */
#include "Common.Types.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Counts itself in and out through a reference, so the caller's counter must outlive the items.
struct TCountingItem {
  explicit TCountingItem(int &Alive) : FAlive(Alive) { ++FAlive; }
  ~TCountingItem() { --FAlive; }
  int &FAlive;
};

class TRecordingWorker : public TCommonWaitableThread {
public:
  explicit TRecordingWorker(std::function<void(TEvent &)> Body)
      : TCommonWaitableThread(false), FBody(std::move(Body)) {
    // Members are initialised before the constructor body runs, so the new thread finds FBody set.
    Start();
  }
  // Stops here and not in the base destructor, because the thread uses FBody and the overrides of
  // this class until it ends.
  ~TRecordingWorker() override { StopAndWait(); }
  std::string FError;

protected:
  // Hands the body the shutdown event, so that it can wait for the request to stop.
  void ProtectedExecute() override { FBody(FShutdown); }
  void HandleError(const std::exception &E) override { FError = ClassName() + ": " + E.what(); }

private:
  std::function<void(TEvent &)> FBody;
};

} // namespace

TEST(LockableContainers, NestedLocksBalanceAndQueueOwnsItems) {
  int Alive = 0;
  {
    TLockableObjectQueue<TCountingItem> Queue;
    Queue.Lock();
    // The same thread locks again without blocking, and LockCount counts both levels.
    Queue.Lock();
    EXPECT_EQ(Queue.LockCount(), 2);
    Queue.Enqueue(std::make_unique<TCountingItem>(Alive));
    Queue.Enqueue(std::make_unique<TCountingItem>(Alive));
    Queue.Enqueue(std::make_unique<TCountingItem>(Alive));
    // The returned item is not kept, so it dies at once: three made, two alive.
    Queue.Dequeue();
    EXPECT_EQ(Alive, 2);
    // Extracted now owns one item and the queue the other, so Count falls to 1 while Alive stays
    // 2.
    auto Extracted = Queue.Extract();
    EXPECT_EQ(Queue.Count(), 1);
    Queue.Unlock();
    Queue.Unlock();
    EXPECT_EQ(Queue.LockCount(), 0);
    EXPECT_EQ(Alive, 2);
  }
  EXPECT_EQ(Alive, 0);
}

TEST(LockableContainers, ListIndexOutOfRangeThrows) {
  TLockableObjectList<int> List;
  TLockGuard Guard(List);
  List.Add(std::make_unique<int>(7));
  EXPECT_EQ(*List[0], 7);
  // With one item, index 1 is the first one past the end.
  EXPECT_THROW(List.Items(1), std::out_of_range);
  EXPECT_THROW(List.Delete(-1), std::out_of_range);
}

TEST(LockableContainersDeathTest, DestroyingALockedListFailsTheAssertion) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out";
#endif
  // The statement runs in a child process, so the failed assertion does not end the test program.
  EXPECT_DEATH(
      {
        TLockableObjectList<int> List;
        List.Lock();
      },
      "list destroyed while locked");
}

TEST(Guid, RegistryFormRoundTrip) {
  TGuid Guid = TGuid::NewGuid();
  std::string Text = Guid.ToString();
  // 32 hex digits, 4 hyphens and 2 braces.
  ASSERT_EQ(Text.size(), 38u);
  EXPECT_EQ(Text.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(TGuid::FromString(Text), Guid);
  // Lower case is accepted on input and comes back as upper case.
  EXPECT_EQ(TGuid::FromString("{0123abcd-4567-89ef-0123-456789ABCDEF}").ToString(),
            "{0123ABCD-4567-89EF-0123-456789ABCDEF}");
  // Empty, without braces, with a G that is no hex digit, and with a plus in place of a hyphen.
  for (const char *Bad :
       {"", "0123ABCD-4567-89EF-0123-456789ABCDEF", "{0123ABCD-4567-89EF-0123-456789ABCDEG}",
        "{0123ABCD-4567-89EF-0123+456789ABCDEF}"})
    EXPECT_THROW(TGuid::FromString(Bad), std::invalid_argument) << Bad;
}

TEST(ManagedItem, ReadFieldsRestoresWrittenGuidAndRejectsBadValues) {
  TManagedItem Written, Read;
  TJsonObject Json;
  Written.WriteFields(Json);
  Read.ReadFields(Json);
  EXPECT_EQ(Read.Guid(), Written.Guid());

  // A missing field, a number and a malformed text fail in different ways, so any std::exception
  // will do.
  for (const char *Bad : {R"({})", R"({"guid":5})", R"({"guid":"nope"})"})
    EXPECT_THROW(Read.ReadFields(TJsonObject::parse(Bad)), std::exception) << Bad;
}

TEST(Event, AutoResetIsConsumedByOneWait) {
  TEvent Event;
  EXPECT_EQ(Event.WaitFor(0ms), TWaitResult::wrTimeout);
  Event.SetEvent();
  EXPECT_EQ(Event.WaitFor(0ms), TWaitResult::wrSignaled);
  // The wait before took the signal, so this one times out.
  EXPECT_EQ(Event.WaitFor(0ms), TWaitResult::wrTimeout);

  // With true the event stays signaled through any number of waits until ResetEvent.
  TEvent Manual(true);
  Manual.SetEvent();
  EXPECT_EQ(Manual.WaitFor(0ms), TWaitResult::wrSignaled);
  EXPECT_EQ(Manual.WaitFor(0ms), TWaitResult::wrSignaled);
  Manual.ResetEvent();
  EXPECT_EQ(Manual.WaitFor(0ms), TWaitResult::wrTimeout);
}

TEST(Event, WaitForAnyReportsWhichEventWasSet) {
  TEvent First, Second;
  Second.SetEvent();
  // The result is the zero-based position in the list. The wait also consumes the signal, so the
  // next call gives -1.
  EXPECT_EQ(WaitForAny({&First, &Second}, 1000ms), 1);
  EXPECT_EQ(WaitForAny({&First, &Second}, 10ms), -1);
}

TEST(WaitableThread, DestroyWakesAWorkerWaitingWithoutTimeLimit) {
  auto Started = std::chrono::steady_clock::now();
  {
    // The body waits without limit; the destructor at the end of the block has to wake it through
    // FShutdown.
    TRecordingWorker Worker([](TEvent &Shutdown) { Shutdown.WaitFor(); });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - Started, 1s);
}

TEST(WaitableThread, EscapedExceptionGoesToHandleErrorWithClassName) {
  TRecordingWorker Worker([](TEvent &) { throw std::runtime_error("boom"); });
  // FError is written while the worker runs, so it is read after Finished.
  while (!Worker.Finished())
    std::this_thread::sleep_for(1ms);
  EXPECT_NE(Worker.FError.find("TRecordingWorker: boom"), std::string::npos) << Worker.FError;
}

TEST(AppVersion, BuildSuffixOnlyWhenNotZero) {
  EXPECT_EQ(FormatAppVersion(2, 1, 0, 0), "2.1.0");
  EXPECT_EQ(FormatAppVersion(2, 1, 0, 7), "2.1.0 build 7");
  // rfind from position 0 is a prefix test, so a build suffix may follow.
  EXPECT_EQ(GetAppVersion().rfind("1.0.0", 0), 0u);
}

TEST(Format, PrintfStyle) {
  EXPECT_EQ(Format("%s has started", "Vantor"), "Vantor has started");
  EXPECT_EQ(Format("%d.%d", 1, 2), "1.2");
  EXPECT_EQ(Format("%s", std::string(300, 'x').c_str()).size(), 300u);
}

TEST(ParseJsonText, NestingBeyondTheLimitIsAParseError) {
  // Nested(2, '[', ']') gives "[[]]".
  const auto Nested = [](int Depth, char Open, char Close) {
    return std::string(Depth, Open) + std::string(Depth, Close);
  };
  // Objects(2) gives {"a":{"a":1}}; the number inside adds no level.
  const auto Objects = [](int Depth) {
    std::string Text;
    for (int I = 0; I < Depth; ++I)
      Text += "{\"a\":";
    return Text + "1" + std::string(Depth, '}');
  };
  struct TCase {
    std::string Text;
    bool Accepted;
  } Cases[] = {
      {Nested(MaxJsonDepth, '[', ']'), true},
      {Objects(MaxJsonDepth), true},
      {"[{\"guid\":\"x\",\"sendmail\":{\"enabled\":true}}]", true},
      {"17", true},
      {Nested(MaxJsonDepth + 1, '[', ']'), false},
      {Objects(MaxJsonDepth + 1), false},
      {Nested(100000, '[', ']'), false},
      {std::string(100000, '['), false}, // never closed: refused at the limit all the same
  };
  for (const TCase &C : Cases) {
    try {
      const TJsonObject Value = ParseJsonText(C.Text);
      EXPECT_TRUE(C.Accepted) << C.Text.substr(0, 40);
      // Accepted text must give the same value as the plain parser.
      EXPECT_EQ(Value, TJsonObject::parse(C.Text));
    } catch (const TJsonObject::parse_error &E) {
      EXPECT_FALSE(C.Accepted) << C.Text.substr(0, 40) << ": " << E.what();
      // The limit is written out here, so this text has to follow a change of MaxJsonDepth.
      EXPECT_NE(std::string(E.what()).find("nested deeper than 32 levels"), std::string::npos)
          << E.what();
    }
  }
  // Ordinary syntax errors have the same exception type as the depth limit.
  EXPECT_THROW(ParseJsonText("[1,"), TJsonObject::parse_error);
}
