/*
 * Limits how many connections are served at once and reuses threads between them. enqueue takes a
 * worker slot, then hands the task to an idle thread or starts a detached one; Serve gives the
 * slot back after the task and waits for another. The threads share ownership of the counters and
 * the queue, so both outlive them.
 */
#include "Core.Http.Workers.h"

#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

void TWorkers::Enter() {
  std::unique_lock<std::mutex> Lock(FMutex);
  // With FMax 10, 12 running and 3 parked count as 9, so one more may enter.
  FChanged.wait(Lock, [&] { return FRunning - FParked < FMax; });
  ++FRunning;
}

void TWorkers::Leave() {
  std::lock_guard<std::mutex> Guard(FMutex);
  --FRunning;
  FChanged.notify_all();
}

void TWorkers::Park() {
  std::lock_guard<std::mutex> Guard(FMutex);
  ++FParked;
  FChanged.notify_all();
}

void TWorkers::Unpark() {
  std::lock_guard<std::mutex> Guard(FMutex);
  --FParked;
}

void TWorkers::WaitUntilNone() {
  std::unique_lock<std::mutex> Lock(FMutex);
  FChanged.wait(Lock, [&] { return FRunning == 0; });
}

int TWorkers::Running() {
  std::lock_guard<std::mutex> Guard(FMutex);
  return FRunning;
}

// Threads that served a connection and wait a while for the next one, so that
// a client with a connection per request (a scraper) does not start a thread each
// time.
struct TIdleThreads {
  static constexpr int MaxIdle = 8;
  static constexpr auto KeepIdle = std::chrono::seconds(30);

  std::mutex Mutex;
  std::condition_variable Changed;
  std::deque<std::function<void()>> Tasks;
  int Idle = 0;
  int Alive = 0;
  bool Closed = false;
};

TConnectionThreads::TConnectionThreads(std::shared_ptr<TWorkers> Workers)
    : FWorkers(std::move(Workers)), FIdle(std::make_shared<TIdleThreads>()) {}

void TConnectionThreads::enqueue(std::function<void()> Task) {
  FWorkers->Enter();
  {
    std::lock_guard<std::mutex> Guard(FIdle->Mutex);
    // Idle still counts a thread that was notified but has not woken: with 2 idle and 2 tasks
    // queued, both are spoken for and a new thread is needed.
    if (FIdle->Idle > int(FIdle->Tasks.size())) {
      FIdle->Tasks.push_back(std::move(Task));
      FIdle->Changed.notify_one();
      return;
    }
    ++FIdle->Alive;
  }
  // Held outside the thread's closure, so the task can still run here when no thread starts.
  auto Shared = std::make_shared<std::function<void()>>(std::move(Task));
  try {
    std::thread([Workers = FWorkers, Idle = FIdle, Shared] {
      std::function<void()> First = std::move(*Shared);
      Serve(*Workers, *Idle, std::move(First));
    }).detach();
  } catch (const std::system_error &) {
    // No thread to be had (a task limit): serve this connection on the
    // accept thread rather than end the listener.
    {
      std::lock_guard<std::mutex> Guard(FIdle->Mutex);
      --FIdle->Alive;
    }
    (*Shared)();
    FWorkers->Leave();
  }
}

void TConnectionThreads::shutdown() {
  FWorkers->WaitUntilNone();
  std::unique_lock<std::mutex> Lock(FIdle->Mutex);
  FIdle->Closed = true;
  FIdle->Changed.notify_all();
  FIdle->Changed.wait(Lock, [&] { return FIdle->Alive == 0; });
}

void TConnectionThreads::Serve(TWorkers &Workers, TIdleThreads &Idle, std::function<void()> Task) {
  for (;;) {
    Task();
    Task = nullptr;
    Workers.Leave();
    std::unique_lock<std::mutex> Lock(Idle.Mutex);
    if (Idle.Idle >= TIdleThreads::MaxIdle || Idle.Closed)
      break;
    ++Idle.Idle;
    Idle.Changed.wait_for(Lock, TIdleThreads::KeepIdle,
                          [&] { return !Idle.Tasks.empty() || Idle.Closed; });
    --Idle.Idle;
    // A queued task is run even after a time-out or closing, since enqueue already took its slot.
    if (Idle.Tasks.empty())
      break;
    Task = std::move(Idle.Tasks.front());
    Idle.Tasks.pop_front();
  }
  // Leaving the loop released Lock; one thread must not lock this mutex twice.
  std::lock_guard<std::mutex> Guard(Idle.Mutex);
  --Idle.Alive;
  Idle.Changed.notify_all();
}
