/*
 * Delivers queued notices through a transport, in order within a lane and with at most one
 * delivery per lane under way. Enqueue adds a notice under the queue lock and wakes the transport.
 * The worker loop then starts the due heads, collects outcomes and waits. A notice stays at the
 * head of its lane until it is delivered, expires, is refused twice in a row or meets a full hour.
 * The queue lock guards the lane map and the queues, while the hourly counts are used by the
 * worker without it.
 */
#include "Core.Dispatcher.h"

#include "Core.Logger.h"

#include <algorithm>
#include <ctime>

namespace {

int LocalHour(std::chrono::system_clock::time_point Time) {
  time_t Seconds = std::chrono::system_clock::to_time_t(Time);
  struct tm Local;
  localtime_r(&Seconds, &Local);
  return Local.tm_hour;
}

} // namespace

std::string FormatRetryWait(std::chrono::milliseconds Wait) {
  long long Ms = Wait.count();
  if (Ms < 1000)
    return std::to_string(Ms) + " ms";
  // Whole seconds, rounded down: 1500 ms gives "1 s", 90000 ms "1 min 30 s" and 120000 ms "2 min".
  long long Seconds = Ms / 1000;
  if (Seconds < 60)
    return std::to_string(Seconds) + " s";
  std::string Text = std::to_string(Seconds / 60) + " min";
  if (Seconds % 60)
    Text.append(" ").append(std::to_string(Seconds % 60)).append(" s");
  return Text;
}

TDispatcher::TDispatcher(std::unique_ptr<IDispatchTransport> Transport, TOptions Options)
    : TWaitableThread(false), FTransport(std::move(Transport)), FOptions(std::move(Options)),
      FStopping([this] { return Terminated(); }) {}

TDispatcher::~TDispatcher() {
  StopAndWait();
  FTransport->Abandon();
}

void TDispatcher::TerminatedSet() {
  TWaitableThread::TerminatedSet();
  // Ends a Wait under way, so that the stop need not sit out the wake interval.
  FTransport->Wake();
}

void TDispatcher::Enqueue(const std::string &Lane, std::unique_ptr<TDispatchItem> Item) {
  Item->Queued = CurrentTime();
  // The age limit is measured on this clock, so setting the system time does not expire notices.
  Item->QueuedSteady = SteadyTime();
  {
    std::lock_guard Lock(FQueueLock);
    auto &Entry = FLanes[Lane];
    if (!Entry)
      Entry = std::make_unique<TLane>();
    Entry->Queue.push_back(std::move(Item));
  }
  FTransport->Wake();
}

int TDispatcher::QueuedCount() {
  std::lock_guard Lock(FQueueLock);
  size_t Count = 0;
  for (const auto &[Key, Lane] : FLanes)
    Count += Lane->Queue.size();
  return static_cast<int>(Count);
}

std::chrono::system_clock::time_point TDispatcher::CurrentTime() const {
  return FOptions.Clock ? FOptions.Clock() : std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point TDispatcher::SteadyTime() const {
  return FOptions.Steady ? FOptions.Steady() : std::chrono::steady_clock::now();
}

void TDispatcher::ProtectedExecute() {
  while (!Terminated()) {
    StartDue();
    for (const IDispatchTransport::TOutcome &Outcome : FTransport->Collect())
      Finish(Outcome);
    if (Terminated())
      break;
    // The minimum of 1 ms keeps a zero or negative interval from turning the loop into a busy
    // spin.
    FTransport->Wait(std::max(FOptions.WakeInterval, std::chrono::milliseconds(1)));
  }
  FTransport->Abandon();
  ReportDropped();
}

// Drops idle lanes, then gives a snapshot to walk without the lock. The pointers stay valid while
// Enqueue adds lanes, because the map holds each lane by unique_ptr and only this method erases.
std::vector<std::pair<std::string, TDispatcher::TLane *>> TDispatcher::Lanes() {
  std::lock_guard Lock(FQueueLock);
  std::erase_if(FLanes, [](const auto &Entry) {
    return Entry.second->Queue.empty() && !Entry.second->InFlight;
  });
  std::vector<std::pair<std::string, TLane *>> Result;
  for (const auto &[Key, Lane] : FLanes)
    Result.emplace_back(Key, Lane.get());
  return Result;
}

TDispatchItem *TDispatcher::Head(TLane &Lane) {
  std::lock_guard Lock(FQueueLock);
  return Lane.Queue.empty() ? nullptr : Lane.Queue.front().get();
}

void TDispatcher::Count(const std::function<void()> &Counter) const {
  if (Counter)
    Counter();
}

void TDispatcher::CountHour(TTimePoint Now) {
  int Hour = LocalHour(Now);
  if (Hour == FCurrHour)
    return;
  // Must come before FCurrHour changes, since the report names the hour in which the notices were
  // dropped.
  ReportDropped();
  FCurrCount = 0;
  FCurrHour = Hour;
}

void TDispatcher::ReportDropped() {
  if (FDroppedThisHour > 0 && Logger)
    Logger->LogWarning("%s",
                       FTransport->LimitLine(FDroppedThisHour, FCurrHour, HourlyLimit).c_str());
  FDroppedThisHour = 0;
}

// A null Reason means delivered and counts no drop. The retry state is reset because it belongs to
// the removed notice, not to the next one.
void TDispatcher::DropHead(TLane &Lane, const char *Reason) {
  if (Reason && FOptions.Counters.Dropped)
    FOptions.Counters.Dropped(Reason);
  std::lock_guard Lock(FQueueLock);
  Lane.Queue.pop_front();
  Lane.Failures = 0;
  Lane.Refused = false;
  Lane.NextAttempt = {};
}

void TDispatcher::StartDue() {
  CountHour(CurrentTime());
  const TSteadyPoint Now = SteadyTime();
  for (const auto &[Key, Lane] : Lanes())
    if (!Lane->InFlight)
      StartHead(Key, *Lane, Now);
}

void TDispatcher::StartHead(const std::string &Key, TLane &Lane, TSteadyPoint Now) {
  // Only this thread removes notices, so the head stays valid without the lock.
  TDispatchItem *Item = Head(Lane);
  if (!Item)
    return;
  // Tested before the retry time and the connection, so a notice also expires while its lane is
  // held back.
  if (Now - Item->QueuedSteady > FOptions.MaxAge) {
    if (Logger)
      Logger->LogError(
          "%s",
          FTransport
              ->ExpiredLine(*Item,
                            std::chrono::duration_cast<std::chrono::hours>(FOptions.MaxAge).count())
              .c_str());
    DropHead(Lane, "expired");
    return;
  }
  // The lane's pace is kept in real time, not on the notices' clock, which tests drive.
  const auto Real = std::chrono::steady_clock::now();
  if (Now < Lane.NextAttempt || (FOptions.ConnectionUp && !FOptions.ConnectionUp()) ||
      (Lane.LastStart && Real - *Lane.LastStart < FOptions.LanePace))
    return;
  if (FCurrCount >= HourlyLimit) {
    ++FDroppedThisHour;
    DropHead(Lane, "hourly_limit");
    return;
  }
  // Deliveries under way may still fill the hour.
  if (FCurrCount + FInFlight >= HourlyLimit)
    return;
  // Set before Start, so an attempt that throws also counts for the pace.
  Lane.LastStart = Real;
  Lane.Attempt = Now;
  try {
    FTransport->Start(Key, *Item, FStopping);
  } catch (const std::exception &) {
    Failed(Lane, *Item, std::current_exception());
    return;
  }
  Lane.InFlight = true;
  ++FInFlight;
}

void TDispatcher::Finish(const IDispatchTransport::TOutcome &Outcome) {
  TLane *Lane;
  {
    std::lock_guard Lock(FQueueLock);
    auto It = FLanes.find(Outcome.Lane);
    // An outcome without a delivery under way is ignored, which keeps FInFlight from being lowered
    // twice.
    if (It == FLanes.end() || !It->second->InFlight)
      return;
    Lane = It->second.get();
  }
  Lane->InFlight = false;
  --FInFlight;
  // The head is still the notice that was started, as StartDue skips lanes in flight.
  const TDispatchItem &Item = *Head(*Lane);
  if (!Outcome.Failure) {
    Count(FOptions.Counters.Delivered);
    ++FCurrCount;
    DropHead(*Lane, nullptr);
    return;
  }
  Failed(*Lane, Item, Outcome.Failure);
}

void TDispatcher::Failed(TLane &Lane, const TDispatchItem &Head, std::exception_ptr Failure) {
  // A delivery cut short by the stop is not a failure of the receiver.
  if (Terminated())
    return;
  Count(FOptions.Counters.Failed);
  try {
    std::rethrow_exception(Failure);
  } catch (const EDeliveryError &E) {
    if (!E.Permanent())
      return Retry(Lane, Head, E.what());
    // Refused twice in a row: the receiver means it.
    if (Lane.Refused) {
      if (Logger)
        Logger->LogError("%s", FTransport->RefusedLine(Head, E.what()).c_str());
      DropHead(Lane, "refused");
      return;
    }
    Lane.Refused = true;
    // The first refusal gets one more try and leaves Failures alone; a temporary failure in
    // between clears Refused, so the count of two starts over.
    Lane.NextAttempt = Lane.Attempt + FOptions.FirstRetry;
  } catch (const std::exception &E) {
    Retry(Lane, Head, E.what());
  } catch (...) {
    Retry(Lane, Head, "unknown error");
  }
}

void TDispatcher::Retry(TLane &Lane, const TDispatchItem &Head, const std::string &Reason) {
  using namespace std::chrono;
  Lane.Refused = false;
  // Doubles per failure up to MaxRetry: with 30 s and 10 min the waits are 30 s, 1, 2, 4, 8 and
  // then 10 min. The cap of 20 on the shift bounds the factor however long the failures go on.
  milliseconds Wait = FOptions.FirstRetry * (int64_t{1} << std::min(Lane.Failures, 20));
  Wait = std::min(Wait, FOptions.MaxRetry);
  ++Lane.Failures;
  Lane.NextAttempt = Lane.Attempt + Wait;
  if (Logger)
    Logger->LogWarning("%s", FTransport->RetryLine(Head, Reason, FormatRetryWait(Wait)).c_str());
}
