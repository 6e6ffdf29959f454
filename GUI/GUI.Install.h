#pragma once

#include "Common.Types.h"

#include <string>

// Marks a running console for installation tools: a lock file under $XDG_RUNTIME_DIR held
// with a shared flock, so that any number of consoles can hold it at once while an installer
// can test for them with an exclusive, non-blocking flock. The console never waits on it and
// a failure to take it is not reported.
class TInstallMutex {
public:
  explicit TInstallMutex(const std::string &Name);
  TInstallMutex(const TInstallMutex &) = delete;
  TInstallMutex &operator=(const TInstallMutex &) = delete;

  bool Held() const { return FFd.Valid(); }
  const std::string &Path() const { return FPath; }
  // The lock file of a name: "$XDG_RUNTIME_DIR/<name>.lock", or under /tmp with the user id
  // when the runtime folder is not set.
  static std::string LockPath(const std::string &Name);

private:
  std::string FPath;
  TUniqueFd FFd;
};
