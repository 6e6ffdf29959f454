#pragma once

// The threads of the HTTP listener's connections: one per connection, a few kept
// idle for the next one, and a count that leaves out those parked in a login wait.

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// The connection threads, and how many of them are parked in a login wait. A
// parked thread does not count against the limit: connections waiting for their
// login turn never keep the listener from accepting another one.
class TWorkers {
public:
  explicit TWorkers(int Max) : FMax(Max) {}

  // Waits until a worker is free and takes it.
  void Enter();
  void Leave();
  void Park();
  // Back from a wait: counted again (without waiting, as the thread is there).
  void Unpark();
  void WaitUntilNone();
  int Running();

private:
  const int FMax;
  std::mutex FMutex;
  std::condition_variable FChanged;
  int FRunning = 0;
  int FParked = 0;
};

// A connection thread between construction and destruction holds no worker.
class TParkedWorker {
public:
  explicit TParkedWorker(TWorkers &Workers) : FWorkers(Workers) { FWorkers.Park(); }
  ~TParkedWorker() { FWorkers.Unpark(); }
  TParkedWorker(const TParkedWorker &) = delete;
  TParkedWorker &operator=(const TParkedWorker &) = delete;

private:
  TWorkers &FWorkers;
};

struct TIdleThreads;

// Serves every connection on a thread of its own, so that a console that keeps
// its connection open never holds up another one. Only a flood beyond the
// workers waits (in the kernel's backlog) until a connection ends.
class TConnectionThreads : public httplib::TaskQueue {
public:
  explicit TConnectionThreads(std::shared_ptr<TWorkers> Workers);

  void enqueue(std::function<void()> Task) override;
  // The library calls this after its accept loop has ended; connections notice
  // the closed listener between requests. Idle threads end too.
  void shutdown() override;

private:
  // Runs Task, then the tasks handed over while this thread waits idle.
  static void Serve(TWorkers &Workers, TIdleThreads &Idle, std::function<void()> Task);

  std::shared_ptr<TWorkers> FWorkers;
  std::shared_ptr<TIdleThreads> FIdle;
};
