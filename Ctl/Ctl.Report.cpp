/*
 * Produces the provider report by running the console as a child process with arguments built from
 * the request. A password given as text, and HTML meant for standard output, travel through
 * scratch files that CtlReport owns until the child has ended. The child's exit status is handed
 * back as the result.
 */
#include "Ctl.Report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// A temporary file that is removed with its owner.
class TScratchFile {
public:
  explicit TScratchFile(const std::string &Suffix) {
    const char *Dir = std::getenv("TMPDIR");
    // mkstemps overwrites the six X in FPath itself; the suffix length tells it where they end.
    FPath = std::string(Dir && *Dir ? Dir : "/tmp") + "/vtrctl-XXXXXX" + Suffix;
    // mkstemps creates the file readable by its owner only, as a password file must be.
    const int Fd = ::mkstemps(FPath.data(), static_cast<int>(Suffix.size()));
    if (Fd < 0)
      throw std::runtime_error("Cannot create a temporary file: " +
                               std::string(std::strerror(errno)));
    ::close(Fd);
  }
  ~TScratchFile() { std::filesystem::remove(FPath); }
  // A copy would remove the same file a second time, and too early for the other owner.
  TScratchFile(const TScratchFile &) = delete;
  TScratchFile &operator=(const TScratchFile &) = delete;
  const std::string &Path() const { return FPath; }

private:
  std::string FPath;
};

// The console installed beside this program (a build folder, /usr/bin), else on PATH.
std::string ConsoleProgram() {
  std::error_code Error;
  const auto Self = std::filesystem::read_symlink("/proc/self/exe", Error);
  if (!Error) {
    const auto Beside = Self.parent_path() / "vtrconsole";
    if (::access(Beside.c_str(), X_OK) == 0)
      return Beside.string();
  }
  // Without a slash in the name, posix_spawnp searches PATH for it.
  return "vtrconsole";
}

int RunAndWait(const std::vector<std::string> &Args) {
  // The pointers refer into the strings of Args, which must stay unchanged until the spawn; the
  // closing null marks the end of the list.
  std::vector<char *> Argv;
  for (const std::string &Arg : Args)
    Argv.push_back(const_cast<char *>(Arg.c_str()));
  Argv.push_back(nullptr);
  pid_t Pid = 0;
  // The error number is the return value, not errno.
  const int Error = ::posix_spawnp(&Pid, Argv[0], nullptr, nullptr, Argv.data(), environ);
  if (Error != 0)
    throw std::runtime_error("Cannot start " + Args[0] +
                             " (the report needs the console, "
                             "package vantor-console): " +
                             std::strerror(Error));
  int Status = 0;
  while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and counts as 1.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 1;
}

} // namespace

int CtlReport(const TCtlReportRequest &Request) {
  std::vector<std::string> Args = {ConsoleProgram(), "--report",   "--host", Request.Host,
                                   "--from",         Request.From, "--to",   Request.To};
  // Declared outside the branch so that the file still exists while the child runs.
  std::unique_ptr<TScratchFile> Password;
  if (!Request.PasswordFile.empty()) {
    Args.insert(Args.end(), {"--password-file", Request.PasswordFile});
  } else if (!Request.Password.empty()) {
    // Never on a command line, where other users could read it.
    Password = std::make_unique<TScratchFile>("");
    // The temporary stream closes at the end of this statement, so the password is on disk before
    // the console starts.
    std::ofstream(Password->Path()) << Request.Password << "\n";
    Args.insert(Args.end(), {"--password-file", Password->Path()});
  }
  if (!Request.Provider.empty())
    Args.insert(Args.end(), {"--provider", Request.Provider});
  if (!Request.ContractDown.empty())
    Args.insert(Args.end(), {"--contract-down", Request.ContractDown});
  if (!Request.ContractUp.empty())
    Args.insert(Args.end(), {"--contract-up", Request.ContractUp});
  if (!Request.Output.empty()) {
    Args.insert(Args.end(), {"--output", Request.Output});
    return RunAndWait(Args);
  }
  TScratchFile Html(".html");
  Args.insert(Args.end(), {"--output", Html.Path()});
  const int Status = RunAndWait(Args);
  // After a failure nothing reaches standard output; only the status tells.
  if (Status == 0)
    std::cout << std::ifstream(Html.Path(), std::ios::binary).rdbuf() << std::flush;
  return Status;
}
