#pragma once

// The retry policy of the alert notices (e-mails, webhook posts): queues, the hourly
// limit, expiry, back-off and refusals, with one thread that hands the notices to a
// transport.

#include "Core.Types.h"

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A failed delivery. Permanent: the receiver refused it, so trying again will not help.
// Any other exception a transport throws counts as a temporary failure.
class EDeliveryError : public std::runtime_error {
public:
  EDeliveryError(const std::string &Text, bool Permanent)
      : std::runtime_error(Text), FPermanent(Permanent) {}
  bool Permanent() const { return FPermanent; }

private:
  bool FPermanent;
};

// What the dispatcher keeps of every notice: when it was taken. A transport's notice
// type derives from it with what the transport needs.
struct TDispatchItem {
  virtual ~TDispatchItem() = default;
  std::chrono::system_clock::time_point Queued{};
  std::chrono::steady_clock::time_point QueuedSteady{}; // for its age
};

// Hands notices to their receivers for a TDispatcher, and words its journal lines.
// Called only from the dispatcher's thread, except Wake.
class IDispatchTransport {
public:
  struct TOutcome {
    std::string Lane;
    std::exception_ptr Failure; // empty: delivered
  };
  using TStopping = std::function<bool()>;

  virtual ~IDispatchTransport() = default;
  // Starts delivering Item, the head of Lane; its outcome comes from a later Collect
  // (possibly the next one: a transport may deliver at once). Stopping, valid for the
  // transport's life, tells a delivery under way to give up. Throws when it cannot start.
  virtual void Start(const std::string &Lane, const TDispatchItem &Item,
                     const TStopping &Stopping) = 0;
  // Moves the deliveries under way on and returns those that ended.
  virtual std::vector<TOutcome> Collect() = 0;
  // Waits at most Wait for a delivery to move or for Wake.
  virtual void Wait(std::chrono::milliseconds Wait) = 0;
  // Ends the current or next Wait early; any thread.
  virtual void Wake() = 0;
  // Gives up the deliveries under way: their outcomes never come.
  virtual void Abandon() = 0;

  // Journal lines: a notice not delivered within Hours, one refused twice, a failure
  // with the wait before the next attempt, the notices the hourly limit dropped.
  virtual std::string ExpiredLine(const TDispatchItem &Item, long long Hours) const = 0;
  virtual std::string RefusedLine(const TDispatchItem &Item, const std::string &Reason) const = 0;
  virtual std::string RetryLine(const TDispatchItem &Item, const std::string &Reason,
                                const std::string &Wait) const = 0;
  virtual std::string LimitLine(int Dropped, int Hour, int Limit) const = 0;
};

// Delivers queued notices through a transport. Each lane (a receiver) has a queue of
// its own whose head is delivered, retried or dropped while the notices behind it
// wait; heads of different lanes may be under way at once. At most HourlyLimit
// notices go out per clock hour (further ones are dropped and counted in one journal
// line when the hour ends), none while the connection is not up. A notice the
// receiver refuses for good is tried once more and then dropped with one error; after
// any other failure the head waits FirstRetry, doubling up to MaxRetry, with one
// journal line per wait; a notice not delivered within MaxAge is dropped with an
// error. Waits and ages are measured on the steady clock; the wall clock names the hour.
// A concrete dispatcher calls Start() at the end of its constructor and StopAndWait()
// first in its destructor.
class TDispatcher : public TWaitableThread {
public:
  using TClock = std::function<std::chrono::system_clock::time_point()>;
  using TSteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  // True when notices may go out now.
  using TConnectionUp = std::function<bool()>;

  static constexpr int HourlyLimit = 10;

  // What the dispatcher counts: a delivery, a failed attempt, a dropped notice with
  // its reason ("refused", "expired" or "hourly_limit").
  struct TCounters {
    std::function<void()> Delivered;
    std::function<void()> Failed;
    std::function<void(const char *)> Dropped;
  };

  struct TOptions {
    TClock Clock;                                 // empty: the system clock
    TSteadyClock Steady;                          // empty: std::chrono::steady_clock
    std::chrono::milliseconds WakeInterval{1000}; // latest look at the queues
    TConnectionUp ConnectionUp;                   // empty: always up
    std::chrono::milliseconds FirstRetry{1000};   // first wait after a failure
    std::chrono::milliseconds MaxRetry{300000};   // longest wait between attempts
    std::chrono::milliseconds MaxAge{86400000};   // a notice older than this is dropped
    // Least real time between two starts in one lane; zero: one start per wake-up.
    std::chrono::milliseconds LanePace{0};
    TCounters Counters;
  };

  TDispatcher(std::unique_ptr<IDispatchTransport> Transport, TOptions Options);
  ~TDispatcher() override;

  // Takes the notice into Lane's queue, stamped with the current times.
  void Enqueue(const std::string &Lane, std::unique_ptr<TDispatchItem> Item);
  int QueuedCount();
  std::chrono::system_clock::time_point CurrentTime() const;
  std::chrono::steady_clock::time_point SteadyTime() const;

protected:
  void ProtectedExecute() override;
  void TerminatedSet() override;

private:
  using TTimePoint = std::chrono::system_clock::time_point;
  using TSteadyPoint = std::chrono::steady_clock::time_point;
  struct TLane {
    std::deque<std::unique_ptr<TDispatchItem>> Queue; // under FQueueLock
    int Failures = 0;
    bool Refused = false;
    bool InFlight = false;
    TSteadyPoint NextAttempt{};
    TSteadyPoint Attempt{};                // when the delivery under way started
    std::optional<TSteadyPoint> LastStart; // real time of the latest start
  };

  std::vector<std::pair<std::string, TLane *>> Lanes();
  TDispatchItem *Head(TLane &Lane);
  void StartDue();
  void StartHead(const std::string &Key, TLane &Lane, TSteadyPoint Now);
  void Finish(const IDispatchTransport::TOutcome &Outcome);
  void Failed(TLane &Lane, const TDispatchItem &Head, std::exception_ptr Failure);
  void Retry(TLane &Lane, const TDispatchItem &Head, const std::string &Reason);
  void CountHour(TTimePoint Now);
  void ReportDropped();
  void DropHead(TLane &Lane, const char *Reason);
  void Count(const std::function<void()> &Counter) const;

  std::unique_ptr<IDispatchTransport> FTransport;
  TOptions FOptions;
  const IDispatchTransport::TStopping FStopping;
  int FCurrHour = -1;
  int FCurrCount = 0;
  int FDroppedThisHour = 0;
  int FInFlight = 0;
  std::mutex FQueueLock;
  // By lane; only this thread removes lanes and notices.
  std::map<std::string, std::unique_ptr<TLane>> FLanes;
};

// "1 s", "4 min 16 s", "250 ms" (only tests wait less than a second).
std::string FormatRetryWait(std::chrono::milliseconds Wait);
