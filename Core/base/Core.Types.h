#pragma once

#include "Common.Types.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// Base of every agent worker. An exception that escapes the body is logged as the
// fatal entry "<class> FATAL: <message>", which ends the process with status 1 so
// that systemd restarts the agent.
//
// Every living worker is known, so that the tick can tell systemd's watchdog that
// all are alive and making progress: a worker that does bounded work between its
// waits marks that work with BeginWork/EndWork, and one that stays in it longer than
// its limit counts as hung.
//
// A concrete worker calls Start() at the end of its constructor and StopAndWait()
// first in its destructor.
class TWaitableThread : public TCommonWaitableThread {
public:
  explicit TWaitableThread(bool CreateSuspended);
  ~TWaitableThread() override;

  // True when no worker has ended on its own and none has been busy longer than its
  // limit; otherwise Reason names the first one that has.
  static bool AllHealthy(std::string &Reason);

protected:
  void HandleError(const std::exception &E) override;
  // The body works (not waiting) from now on, for at most Limit.
  void BeginWork(std::chrono::milliseconds Limit);
  // The body is back at its wait.
  void EndWork();

private:
  std::atomic<int64_t> FBusySinceMs{-1};
  std::atomic<int64_t> FBusyLimitMs{0};
};

// Clears the process-wide reference first, so that no other thread reaches a
// half-destroyed object through it, then frees the object.
template <class T> void FreeAndNil(T *&Reference) {
  T *Object = Reference;
  Reference = nullptr;
  delete Object;
}

// The text of a secret file (mail relay, metrics), without its trailing line end. The
// file must be regular and closed to group and others (mode 0600 or 0400); What names
// it in the errors ("mail", "metrics"). Raises std::runtime_error.
std::string ReadProtectedPasswordFile(const std::string &Path, const std::string &What);
