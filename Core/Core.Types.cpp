/*
 * Keeps a list of all live workers so that one call can tell whether the agent still makes
 * progress. Constructors and destructors maintain the list under WorkersLock, and AllHealthy walks
 * it under the same lock. Workers bracket long steps with BeginWork and EndWork.
 */
#include "Core.Types.h"

#include "Core.Logger.h"

#include <algorithm>
#include <mutex>
#include <syslog.h>
#include <vector>

namespace {

std::mutex WorkersLock;
std::vector<TWaitableThread *> Workers;

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

TWaitableThread::TWaitableThread(bool CreateSuspended) : TCommonWaitableThread(CreateSuspended) {
  std::lock_guard<std::mutex> Guard(WorkersLock);
  Workers.push_back(this);
}

TWaitableThread::~TWaitableThread() {
  std::lock_guard<std::mutex> Guard(WorkersLock);
  Workers.erase(std::remove(Workers.begin(), Workers.end(), this), Workers.end());
}

bool TWaitableThread::AllHealthy(std::string &Reason) {
  std::lock_guard<std::mutex> Guard(WorkersLock);
  const int64_t Now = SteadyMs();
  for (TWaitableThread *Worker : Workers) {
    // Finished without having been told to terminate means the body ended by itself.
    if (Worker->Started() && Worker->Finished() && !Worker->Terminated()) {
      Reason = Worker->ClassName() + " has ended";
      return false;
    }
    const int64_t Since = Worker->FBusySinceMs.load();
    // A negative start means idle. With a limit of 5000 ms, a start at 10000 and now 17500, 7500
    // exceeds the limit and 7 s is reported.
    if (Since >= 0 && Now - Since > Worker->FBusyLimitMs.load()) {
      Reason = Format("%s has made no progress for %lld s", Worker->ClassName().c_str(),
                      static_cast<long long>((Now - Since) / 1000));
      return false;
    }
  }
  return true;
}

void TWaitableThread::BeginWork(std::chrono::milliseconds Limit) {
  // The limit is stored before the start time, so a check that sees the new start does not pair it
  // with the old limit.
  FBusyLimitMs.store(Limit.count());
  FBusySinceMs.store(SteadyMs());
}

void TWaitableThread::EndWork() {
  FBusySinceMs.store(-1);
}

void TWaitableThread::HandleError(const std::exception &E) {
  std::string Text = Format("%s FATAL: %s", ClassName().c_str(), E.what());
  if (Logger) {
    Logger->LogFatal(Text);
    return;
  }
  // Without a logger (start-up or shutdown) the entry can only go to the system journal.
  WriteSystemJournal(LOG_CRIT, Text);
}
