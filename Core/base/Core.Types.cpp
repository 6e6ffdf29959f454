/*
 * Keeps a lock-guarded list of living workers, which construction and destruction maintain and the
 * health check walks. Workers publish the start and limit of their current work in atomics, so the
 * check reads them without stopping any worker. Also reports exceptions that escape a worker, and
 * loads password files.
 */
#include "Core.Types.h"

#include "Core.Logger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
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

// Taking the lock makes destruction wait for a running AllHealthy, which therefore never follows a
// pointer to a freed worker.
TWaitableThread::~TWaitableThread() {
  std::lock_guard<std::mutex> Guard(WorkersLock);
  Workers.erase(std::remove(Workers.begin(), Workers.end(), this), Workers.end());
}

bool TWaitableThread::AllHealthy(std::string &Reason) {
  std::lock_guard<std::mutex> Guard(WorkersLock);
  const int64_t Now = SteadyMs();
  for (TWaitableThread *Worker : Workers) {
    // Finishing after a request to stop is normal; only a worker that finished unasked counts as
    // ended.
    if (Worker->Started() && Worker->Finished() && !Worker->Terminated()) {
      Reason = Worker->ClassName() + " has ended";
      return false;
    }
    // -1 means idle. With a limit of 5000 ms, work begun 7200 ms ago fails and is reported as 7 s.
    const int64_t Since = Worker->FBusySinceMs.load();
    if (Since >= 0 && Now - Since > Worker->FBusyLimitMs.load()) {
      Reason = Format("%s has made no progress for %lld s", Worker->ClassName().c_str(),
                      static_cast<long long>((Now - Since) / 1000));
      return false;
    }
  }
  return true;
}

void TWaitableThread::BeginWork(std::chrono::milliseconds Limit) {
  // The limit is stored first, so that a check that sees the new start does not judge it by the
  // previous limit.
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

std::string ReadProtectedPasswordFile(const std::string &Path, const std::string &What) {
  TUniqueFd Fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!Fd.Valid())
    throw std::runtime_error(Format("Cannot read the %s password file %s: %s", What.c_str(),
                                    Path.c_str(), std::strerror(errno)));
  struct stat Info;
  // fstat examines the open descriptor, so the checks hold for the very file read below, even if
  // the path is replaced meanwhile.
  if (::fstat(Fd.Get(), &Info) != 0 || !S_ISREG(Info.st_mode))
    throw std::runtime_error(
        Format("The %s password file %s is not a regular file", What.c_str(), Path.c_str()));
  // Mode 0640 leaves 040 under this mask and is refused; 0600 leaves 0.
  if ((Info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    throw std::runtime_error(Format("The %s password file %s is accessible by other users (mode "
                                    "%03o); it must be readable only by the agent (chmod 600)",
                                    What.c_str(), Path.c_str(),
                                    static_cast<unsigned>(Info.st_mode & 0777)));
  std::string Text;
  char Buffer[512];
  for (ssize_t Got; (Got = ::read(Fd.Get(), Buffer, sizeof(Buffer))) != 0;) {
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got < 0) {
      explicit_bzero(Buffer, sizeof(Buffer));
      throw std::runtime_error(Format("Cannot read the %s password file %s: %s", What.c_str(),
                                      Path.c_str(), std::strerror(errno)));
    }
    Text.append(Buffer, static_cast<size_t>(Got));
  }
  explicit_bzero(Buffer, sizeof(Buffer));
  // Strips every trailing CR and LF, so "abc\r\n" gives "abc"; trailing spaces stay.
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r'))
    Text.pop_back();
  return Text;
}
