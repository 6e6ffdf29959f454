#pragma once

#include "Common.Types.h"

// Base of every agent worker. An exception that escapes the body is logged as the
// fatal entry "<class> FATAL: <message>"; the next journal flush stores it and ends
// the process so that systemd restarts the agent.
//
// A concrete worker calls Start() at the end of its constructor and StopAndWait()
// first in its destructor.
class TWaitableThread : public TCommonWaitableThread {
public:
  using TCommonWaitableThread::TCommonWaitableThread;

protected:
  void HandleError(const std::exception &E) override;
};

// Clears the process-wide reference first, so that no other thread reaches a
// half-destroyed object through it, then frees the object.
template <class T> void FreeAndNil(T *&Reference) {
  T *Object = Reference;
  Reference = nullptr;
  delete Object;
}
