#include "Core.Process.h"

#include "Common.Types.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

extern char **environ;

std::vector<std::string> SplitCommandLine(const std::string &CommandLine) {
  std::vector<std::string> Words;
  std::string Word;
  bool InWord = false, InQuotes = false;
  for (char C : CommandLine) {
    if (C == '"') {
      InQuotes = !InQuotes;
      InWord = true; // "" is an empty word
    } else if (!InQuotes && (C == ' ' || C == '\t' || C == '\n' || C == '\r')) {
      if (InWord)
        Words.push_back(std::move(Word));
      Word.clear();
      InWord = false;
    } else {
      Word += C;
      InWord = true;
    }
  }
  if (InQuotes)
    throw std::invalid_argument("Unterminated quote in command line");
  if (InWord)
    Words.push_back(std::move(Word));
  if (Words.empty() || Words.front().empty())
    throw std::invalid_argument("No program given in command line");
  return Words;
}

namespace {

bool IsInside(const std::filesystem::path &File, const std::filesystem::path &Dir) {
  auto [DirEnd, FileAt] = std::mismatch(Dir.begin(), Dir.end(), File.begin(), File.end());
  return DirEnd == Dir.end() && FileAt != File.end();
}

// The highest capability number the kernel knows.
int LastCapability() {
  std::ifstream File("/proc/sys/kernel/cap_last_cap");
  int Last = 63;
  File >> Last;
  return Last;
}

// Everything the child needs, prepared before fork: after it only async-signal-safe
// calls are allowed, as other threads of the agent may hold locks of the allocator.
struct TChildPlan {
  std::string Path;
  std::vector<std::string> Words;
  std::vector<char *> Argv;
  std::vector<std::string> Environment;
  std::vector<char *> Envp;
  int LastCap = LastCapability();
  int MaxFd = static_cast<int>(sysconf(_SC_OPEN_MAX));
};

void MarkDescriptorsCloseOnExec(int MaxFd) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
    return;
  for (int Fd = 3; Fd < MaxFd; ++Fd)
    ::fcntl(Fd, F_SETFD, FD_CLOEXEC);
}

// The program gets none of the agent's capabilities (raw sockets under systemd):
// ambient ones would pass through exec, permitted ones would let a program with
// file capabilities keep them, and the bounding set limits any later gain.
int DropCapabilities(int LastCap) {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return errno;
  // Needs CAP_SETPCAP, which root and the service hold; without it the agent has
  // nothing the program could inherit anyway.
  for (int Cap = 0; Cap <= LastCap; ++Cap)
    if (::prctl(PR_CAPBSET_DROP, Cap, 0, 0, 0) != 0 && errno != EPERM && errno != EINVAL)
      return errno;
  __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct None[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &Header, None) != 0)
    return errno;
  return 0;
}

// Runs in the child between fork and exec; returns the errno of the failed step.
int PrepareAndExec(const TChildPlan &Plan) {
  sigset_t Empty;
  sigemptyset(&Empty);
  if (::sigprocmask(SIG_SETMASK, &Empty, nullptr) != 0)
    return errno;
  // The agent blocks SIGTERM and SIGINT for its signal thread and may ignore others;
  // the program starts with default dispositions.
  struct sigaction Default {};
  Default.sa_handler = SIG_DFL;
  for (int Signal = 1; Signal < NSIG; ++Signal)
    ::sigaction(Signal, &Default, nullptr);
  int Null = ::open("/dev/null", O_RDONLY);
  if (Null < 0)
    return errno;
  if (Null != 0 && (::dup2(Null, 0) < 0 || ::close(Null) != 0))
    return errno;
  // The agent's sockets and database must not leak into a user's program.
  MarkDescriptorsCloseOnExec(Plan.MaxFd);
  if (int Error = DropCapabilities(Plan.LastCap))
    return Error;
  ::execve(Plan.Path.c_str(), Plan.Argv.data(), Plan.Envp.data());
  return errno;
}

// Reads the child's errno from the pipe: end of file means exec succeeded.
int ChildError(int ReadEnd) {
  int Error = 0;
  ssize_t Got;
  while ((Got = ::read(ReadEnd, &Error, sizeof Error)) < 0 && errno == EINTR) {
  }
  return Got == static_cast<ssize_t>(sizeof Error) ? Error : 0;
}

void WaitFor(pid_t Pid) {
  int Status;
  while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
}

} // namespace

std::string AllowedProgram(const std::string &CommandLine, const std::string &ProgramDir) {
  namespace fs = std::filesystem;
  const std::string Program = SplitCommandLine(CommandLine).front();
  std::error_code Error;
  fs::path Dir = fs::canonical(ProgramDir, Error);
  if (Error)
    throw EProgramRefused(Format("The alert program folder %s cannot be used: %s",
                                 ProgramDir.c_str(), Error.message().c_str()));
  fs::path Given(Program);
  if (Program.find('/') == std::string::npos)
    Given = Dir / Program;
  else if (!Given.is_absolute())
    throw EProgramRefused(Format("Program %s is not in %s", Program.c_str(), ProgramDir.c_str()));
  // Links are followed first, so that no link in the folder leads out of it.
  fs::path Real = fs::weakly_canonical(Given, Error);
  if (Error || !IsInside(Real, Dir))
    throw EProgramRefused(Format("Program %s is not in %s", Program.c_str(), ProgramDir.c_str()));
  struct stat Info;
  if (::stat(Real.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode) ||
      ::access(Real.c_str(), X_OK) != 0)
    throw EProgramRefused(
        Format("Program %s is not an executable file in %s", Program.c_str(), ProgramDir.c_str()));
  return Real.string();
}

pid_t StartProcess(const std::string &CommandLine, const std::string &ProgramDir,
                   const std::vector<std::string> &ExtraEnvironment) {
  TChildPlan Plan;
  Plan.Path = AllowedProgram(CommandLine, ProgramDir);
  Plan.Words = SplitCommandLine(CommandLine);
  for (std::string &Word : Plan.Words)
    Plan.Argv.push_back(Word.data());
  Plan.Argv.push_back(nullptr);
  for (char **Entry = environ; *Entry; ++Entry)
    Plan.Environment.emplace_back(*Entry);
  Plan.Environment.insert(Plan.Environment.end(), ExtraEnvironment.begin(), ExtraEnvironment.end());
  for (std::string &Entry : Plan.Environment)
    Plan.Envp.push_back(Entry.data());
  Plan.Envp.push_back(nullptr);

  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category());
  TUniqueFd ReadEnd(Pipe[0]), WriteEnd(Pipe[1]);
  pid_t Pid = ::fork();
  if (Pid < 0)
    throw std::system_error(errno, std::generic_category());
  if (Pid == 0) {
    int Error = PrepareAndExec(Plan);
    ssize_t Ignored = ::write(WriteEnd.Get(), &Error, sizeof Error);
    (void)Ignored;
    ::_exit(127);
  }
  WriteEnd.Reset();
  if (int Error = ChildError(ReadEnd.Get())) {
    WaitFor(Pid);
    throw std::system_error(Error, std::generic_category());
  }
  // Waiting only for this pid leaves the children of other parts of the agent alone.
  std::thread([Pid] { WaitFor(Pid); }).detach();
  return Pid;
}
