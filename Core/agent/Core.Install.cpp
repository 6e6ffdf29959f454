/*
 * Registers the running executable as a systemd service and removes it again, leaving the systemd
 * side to systemctl run as a child process. RunSetupSwitches picks one of two layers.
 * RegisterService and UnregisterService write or delete the unit file and have systemd reload;
 * InstallAndStart and StopAndUninstall run this same executable again with /INSTALL or /UNINSTALL
 * and add starting, stopping and polling through TSetupManager. Failures travel as exceptions up
 * to these four functions, which print them to standard error and return 1.
 */
#include "Core.Install.h"

#include "Common.Types.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

const char *const DisplayName = "Vantoring";
const char *const ServiceUnit = "VTRService.service";
const char *const NotInstalledText =
    "The specified service does not exist as an installed service.";
// Also printed as a number of seconds in the time-out message, which holds because WaitForState
// sleeps 1000 ms per poll; change the two together.
constexpr int StatePolls = 60;

// The unit template, shared with the package (packaging/VTRService.service.in).
const char *const UnitTemplate =
#include "VTRServiceUnit.inc"
    ;

// Ties the cleanup to scope, so the actions are also released when Spawn throws.
class TSpawnActions {
public:
  TSpawnActions() { posix_spawn_file_actions_init(&FActions); }
  ~TSpawnActions() { posix_spawn_file_actions_destroy(&FActions); }
  posix_spawn_file_actions_t *Get() { return &FActions; }

private:
  posix_spawn_file_actions_t FActions;
};

// The pointers refer to the strings in Args, which must therefore outlive the result. The closing
// null marks the end of the list for posix_spawnp.
std::vector<char *> ArgumentVector(const std::vector<std::string> &Args) {
  std::vector<char *> Argv;
  for (const auto &Arg : Args)
    Argv.push_back(const_cast<char *>(Arg.c_str()));
  Argv.push_back(nullptr);
  return Argv;
}

// A signal may interrupt waitpid, so EINTR repeats the call. A child that exits with 3 gives 3,
// and one killed by signal 9 gives 137, as a shell reports it.
int WaitForChild(pid_t Pid) {
  int Status = 0;
  while (::waitpid(Pid, &Status, 0) < 0) {
    if (errno != EINTR)
      throw ESetupError(std::string("waitpid: ") + std::strerror(errno));
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

// Args must hold at least the program name. The caller has to wait for the returned process.
pid_t Spawn(const std::vector<std::string> &Args, posix_spawn_file_actions_t *Actions) {
  auto Argv = ArgumentVector(Args);
  pid_t Pid = 0;
  int Error = ::posix_spawnp(&Pid, Argv[0], Actions, nullptr, Argv.data(), environ);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (Error != 0)
    throw ESetupError("Cannot run " + Args[0] + ": " + std::strerror(Error));
  return Pid;
}

std::string FirstLine(const std::string &Text) {
  // Without a line break End is npos, and substr then returns the whole text.
  auto End = Text.find('\n');
  return Text.substr(0, End);
}

std::string Trimmed(std::string Text) {
  while (!Text.empty() && std::isspace(static_cast<unsigned char>(Text.back())))
    Text.pop_back();
  return Text;
}

void WriteTextFile(const std::string &Path, const std::string &Text) {
  std::ofstream File(Path, std::ios::binary | std::ios::trunc);
  File << Text;
  // Closing flushes the buffer, so a full disk shows in the check below; left to the destructor,
  // the error would go unnoticed.
  File.close();
  if (!File)
    throw ESetupError("Cannot write " + Path + ": " + std::strerror(errno));
}

// systemd strips one level of quotes and treats "%" as a specifier and "\" as
// an escape, so those must be escaped in ExecStart (systemd.service(5), "Command lines").
std::string EscapeForSystemd(const std::string &Text) {
  std::string Result;
  for (char C : Text) {
    if (C == '%')
      Result += "%%";
    else if (C == '\\' || C == '"')
      Result += std::string("\\") + C;
    else
      Result += C;
  }
  return Result;
}

// Silent suppresses only the success message; an error is printed in either case. The result
// serves as the process exit code.
int ReportRegistration(bool Install, bool Silent, const std::string &Error) {
  if (!Error.empty()) {
    std::cerr << Format("Service \"%s\" failed to %s with error: \"%s\"", DisplayName,
                        Install ? "install" : "uninstall", Error.c_str())
              << std::endl;
    return 1;
  }
  if (!Silent)
    std::cout << (Install ? "Service installed successfully" : "Service uninstalled successfully")
              << std::endl;
  return 0;
}

// The journal needs no event-source registration (unlike a Windows event log), so
// after writing the unit only systemd has to learn about it and enable it.
void ServiceAfterInstall() {
  for (auto Args : {std::vector<std::string>{"systemctl", "daemon-reload"},
                    std::vector<std::string>{"systemctl", "enable", ServiceUnit}}) {
    // The first command that fails ends the loop, and what it printed becomes the error text.
    auto Result = RunAndCapture(Args);
    if (Result.ExitCode != 0)
      throw ESetupError(Trimmed(Result.Output));
  }
}

void ServiceAfterUninstall() {
  auto Result = RunAndCapture({"systemctl", "daemon-reload"});
  if (Result.ExitCode != 0)
    throw ESetupError(Trimmed(Result.Output));
}

// An empty argument fails the prefix test, so nothing is read past its end. The whole name has to
// match: "/Install" matches "INSTALL" but not "sinstall".
bool SwitchMatches(const char *Arg, const char *Name) {
  return (Arg[0] == '-' || Arg[0] == '/') && ::strcasecmp(Arg + 1, Name) == 0;
}

bool HasSwitch(int argc, char **argv, const char *Name) {
  for (int I = 1; I < argc; ++I)
    if (SwitchMatches(argv[I], Name))
      return true;
  return false;
}

template <class TAction> int RunSetupMode(TAction Action) {
  try {
    return Action();
  } catch (const std::exception &E) {
    std::cerr << E.what() << std::endl;
    return 1;
  }
}

} // namespace

TCommandResult RunAndCapture(const std::vector<std::string> &Args) {
  int Pipe[2];
  // O_CLOEXEC keeps the child from inheriting the pipe's own descriptors; the copies made by dup2
  // lack the flag and stay open as its output.
  if (::pipe2(Pipe, O_CLOEXEC) != 0)
    throw ESetupError(std::string("pipe: ") + std::strerror(errno));
  TUniqueFd ReadEnd(Pipe[0]), WriteEnd(Pipe[1]);
  TSpawnActions Actions;
  // Both streams go into one pipe, so Output holds them in the order they were written and
  // includes the error text that callers report.
  posix_spawn_file_actions_adddup2(Actions.Get(), WriteEnd.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(Actions.Get(), WriteEnd.Get(), STDERR_FILENO);
  pid_t Pid = Spawn(Args, Actions.Get());
  // The parent must give up its write end, or read would never see the end of the data and the
  // loop below would hang.
  WriteEnd.Reset();

  TCommandResult Result;
  char Buffer[4096];
  for (;;) {
    ssize_t Got = ::read(ReadEnd.Get(), Buffer, sizeof Buffer);
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got <= 0)
      break;
    Result.Output.append(Buffer, static_cast<size_t>(Got));
  }
  // Waiting comes after the pipe is drained. A child that writes more than the pipe holds blocks
  // until someone reads, so waiting first could leave both sides stuck.
  Result.ExitCode = WaitForChild(Pid);
  return Result;
}

// Without file actions the child shares this process's output, so its messages reach the user
// directly.
void RunAndWait(const std::vector<std::string> &Args) {
  WaitForChild(Spawn(Args, nullptr));
}

TSetupManager::TSetupManager()
    : Sleep([](std::chrono::milliseconds Time) { std::this_thread::sleep_for(Time); }) {
  const char *Path = std::getenv("PATH");
  std::string Folders = Path ? Path : "/usr/bin:/bin";
  size_t Start = 0;
  // The comparison admits Start equal to the size, which happens after a trailing colon. A PATH of
  // "/usr/bin::/bin" gives "/usr/bin", an empty entry that is skipped, and "/bin".
  while (Start <= Folders.size()) {
    size_t End = Folders.find(':', Start);
    std::string Folder = Folders.substr(Start, End == std::string::npos ? End : End - Start);
    if (!Folder.empty() && ::access((Folder + "/systemctl").c_str(), X_OK) == 0)
      return;
    if (End == std::string::npos)
      break;
    Start = End + 1;
  }
  throw ESetupError("systemctl was not found: the service manager is not available");
}

TCommandResult TSetupManager::Systemctl(const std::vector<std::string> &Args) {
  std::vector<std::string> Command{"systemctl"};
  Command.insert(Command.end(), Args.begin(), Args.end());
  return RunAndCapture(Command);
}

bool TSetupManager::IsInstalled() {
  static const char *const KnownStates[] = {
      "enabled",        "enabled-runtime", "linked",   "linked-runtime", "alias",     "masked",
      "masked-runtime", "static",          "indirect", "disabled",       "generated", "transient"};
  // The printed word decides, not the exit code, because systemctl also returns failure for states
  // such as "disabled" in which the unit does exist. An error message equals none of the known
  // words and so means not installed.
  std::string State = Trimmed(FirstLine(Systemctl({"is-enabled", ServiceUnit}).Output));
  return std::any_of(std::begin(KnownStates), std::end(KnownStates),
                     [&State](const char *Known) { return State == Known; });
}

bool TSetupManager::IsRunning() {
  if (!IsInstalled())
    return false;
  // Only the exact word counts; a service that is still "activating" is not running yet.
  return Trimmed(FirstLine(Systemctl({"is-active", ServiceUnit}).Output)) == "active";
}

void TSetupManager::WaitForState(bool Running) {
  // The state is queried before the first sleep, so a service already in the wanted state costs no
  // delay.
  for (int Poll = 0; Poll < StatePolls; ++Poll) {
    bool Active = false;
    try {
      Active = Trimmed(FirstLine(Systemctl({"is-active", ServiceUnit}).Output)) == "active";
    } catch (const ESetupError &) {
      // A failing query is ignored; the next poll asks again.
    }
    if (Active == Running)
      return;
    Sleep(std::chrono::milliseconds(1000));
  }
  throw ESetupError(Format("Service \"%s\" did not %s within %d seconds", DisplayName,
                           Running ? "start" : "stop", StatePolls));
}

void TSetupManager::StartAndWait() {
  // Like the service control manager, refuse to start a service that already runs.
  if (IsRunning())
    throw ESetupError("An instance of the service is already running.");
  // With --no-block systemctl returns once the job is queued, so its exit code does not tell
  // whether the service came up. WaitForState finds that out and sets the time limit.
  auto Result = Systemctl({"start", "--no-block", ServiceUnit});
  if (Result.ExitCode != 0)
    throw ESetupError(Trimmed(Result.Output));
  WaitForState(true);
}

void TSetupManager::StopAndWait() {
  auto Result = Systemctl({"stop", "--no-block", ServiceUnit});
  if (Result.ExitCode != 0)
    throw ESetupError(Trimmed(Result.Output));
  WaitForState(false);
}

std::string UnitDirectory() {
  const char *Override = std::getenv("VTR_UNIT_DIR");
  // An empty variable counts as unset; otherwise the unit path would start at the root folder.
  return Override && *Override ? Override : "/etc/systemd/system";
}

std::string UnitFilePath() {
  return UnitDirectory() + "/" + ServiceUnit;
}

std::string QuoteExecStart(const std::string &ExecutablePath) {
  std::string Escaped = EscapeForSystemd(ExecutablePath);
  // Looks at the raw path. A single quote also calls for the surrounding double quotes, inside
  // which it needs no escape of its own.
  bool NeedsQuotes = ExecutablePath.find_first_of(" \t\"'") != std::string::npos;
  return NeedsQuotes ? "\"" + Escaped + "\"" : Escaped;
}

std::string BuildUnitFile(const std::string &ExecutablePath) {
  std::string Unit = UnitTemplate;
  const std::string Marker = "@VTR_EXEC_START@";
  // Just the first marker is replaced, so the template should hold only one.
  auto Pos = Unit.find(Marker);
  assert(Pos != std::string::npos && "Core.Install: unit template without ExecStart marker");
  Unit.replace(Pos, Marker.size(), QuoteExecStart(ExecutablePath));
  return Unit;
}

std::string CurrentExecutablePath() {
  std::error_code Error;
  // The kernel keeps this link to the running file, whereas argv[0] may be a relative name or one
  // found through PATH.
  auto Path = std::filesystem::read_symlink("/proc/self/exe", Error);
  if (Error)
    throw ESetupError("Cannot find the executable: " + Error.message());
  return Path.string();
}

void CheckServiceExecutable(const std::string &ExecutablePath) {
  // Normalising folds ".." away, so "/opt/../home/agent" is recognised as lying in "/home".
  const std::filesystem::path Path = std::filesystem::path(ExecutablePath).lexically_normal();
  for (const char *Hidden : {"/home", "/root", "/run/user"}) {
    const std::filesystem::path Folder(Hidden);
    // Compares whole path components: reaching the end of Folder means that all of them matched.
    // "/homes/agent" therefore passes although its text begins with "/home".
    if (std::mismatch(Folder.begin(), Folder.end(), Path.begin(), Path.end()).first == Folder.end())
      throw ESetupError(Format("%s is inside a home folder (%s), which the service cannot see "
                               "(ProtectHome=yes); copy the agent elsewhere first, for example "
                               "to /usr/local/bin",
                               ExecutablePath.c_str(), Hidden));
  }
}

int RegisterService(bool Silent) {
  std::string Error;
  const std::string Path = UnitFilePath();
  try {
    if (std::filesystem::exists(Path))
      throw ESetupError("The specified service already exists.");
    const std::string Executable = CurrentExecutablePath();
    // Comes before anything is written, so a refused location leaves no folder or unit behind.
    CheckServiceExecutable(Executable);
    std::filesystem::create_directories(UnitDirectory());
    WriteTextFile(Path, BuildUnitFile(Executable));
    try {
      ServiceAfterInstall();
    } catch (...) {
      // Takes the unit back when systemctl fails; if it stayed, the next attempt would stop at
      // "already exists". The rethrow passes the original error on to the report.
      std::filesystem::remove(Path);
      throw;
    }
  } catch (const std::exception &E) {
    Error = E.what();
  }
  return ReportRegistration(true, Silent, Error);
}

int UnregisterService(bool Silent) {
  std::string Error;
  const std::string Path = UnitFilePath();
  try {
    if (!std::filesystem::exists(Path))
      throw ESetupError(NotInstalledText);
    // Disabling needs the unit file, so it comes before the removal.
    auto Disabled = RunAndCapture({"systemctl", "disable", ServiceUnit});
    // A failed disable leaves the unit file in place, so the removal can be tried again.
    if (Disabled.ExitCode != 0)
      throw ESetupError(Trimmed(Disabled.Output));
    std::filesystem::remove(Path);
    // The reload follows the removal so that systemd drops the unit it had loaded.
    ServiceAfterUninstall();
  } catch (const std::exception &E) {
    Error = E.what();
  }
  return ReportRegistration(false, Silent, Error);
}

int InstallAndStart() {
  return RunSetupMode([] {
    // The constructor throws when systemctl is missing, so that case ends before anything is
    // registered.
    TSetupManager Manager;
    if (!Manager.IsInstalled())
      RunAndWait({CurrentExecutablePath(), "/INSTALL", "/SILENT"});
    // The child reports its own failure; a service that is still missing must
    // not end this mode with success.
    if (!Manager.IsInstalled())
      throw ESetupError(Format("Service \"%s\" is not installed", DisplayName));
    // Also reached when the service was installed before; if it already runs, this throws and the
    // mode returns 1.
    Manager.StartAndWait();
    return 0;
  });
}

int StopAndUninstall() {
  return RunSetupMode([] {
    TSetupManager Manager;
    // Nothing to remove counts as success.
    if (!Manager.IsInstalled())
      return 0;
    // The service is stopped while its unit is still registered, since the child started below
    // removes the unit but does not stop anything.
    if (Manager.IsRunning())
      Manager.StopAndWait();
    RunAndWait({CurrentExecutablePath(), "/UNINSTALL", "/SILENT"});
    return 0;
  });
}

// The first match in this order wins, so "sinstall" takes precedence when several switches are
// given. "/SILENT" alone selects nothing: the result is false and ExitCode stays untouched.
bool RunSetupSwitches(int argc, char **argv, int &ExitCode) {
  if (HasSwitch(argc, argv, "sinstall"))
    ExitCode = InstallAndStart();
  else if (HasSwitch(argc, argv, "suninstall"))
    ExitCode = StopAndUninstall();
  else if (HasSwitch(argc, argv, "INSTALL"))
    ExitCode = RegisterService(HasSwitch(argc, argv, "SILENT"));
  else if (HasSwitch(argc, argv, "UNINSTALL"))
    ExitCode = UnregisterService(HasSwitch(argc, argv, "SILENT"));
  else
    return false;
  return true;
}
