/*
 * Support code for tests that run the agent as a real child process, with helpers for free ports,
 * temporary folders, other programs and waiting. TAgentProcess turns its options into a loopback
 * configuration, writes it as TOML, spawns the agent and waits for READY=1 on a notify socket.
 * Start() repeats this on new ports when a bind fails. Running() and Stop() reap the child, after
 * which FPid is -1 and FExitStatus holds the result, so the other methods go by FPid to know
 * whether there is a child.
 */
#include "TestSupport.h"

#include "Core.Faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

// A file that cannot be opened gives "", so Stdout() and Stderr() are empty before the first
// start.
std::string ReadWholeFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// Only the quote and the backslash are escaped, so a\b becomes "a\\b". Values must hold no line
// breaks.
std::string TomlString(const std::string &Value) {
  std::string Text = "\"";
  for (char C : Value) {
    if (C == '"' || C == '\\')
      Text += '\\';
    Text += C;
  }
  return Text + "\"";
}

// Binds a loopback socket and returns the port it got, or -1 when the bind fails. Port 0 lets the
// kernel pick. The socket is closed before the return, so the port was free at that moment but is
// not reserved.
int BoundPort(int Type, int Port = 0) {
  int Fd = ::socket(AF_INET, Type | SOCK_CLOEXEC, 0);
  if (Fd < 0)
    throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(static_cast<uint16_t>(Port));
  socklen_t Length = sizeof Address;
  int Result = ::bind(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof Address);
  if (Result == 0)
    Result = ::getsockname(Fd, reinterpret_cast<sockaddr *>(&Address), &Length);
  ::close(Fd);
  return Result == 0 ? ntohs(Address.sin_port) : -1;
}

// A death by signal is reported the way shells do, as 128 plus the signal number: SIGKILL (9)
// gives 137.
int ExitStatusOf(int Status) {
  if (WIFEXITED(Status))
    return WEXITSTATUS(Status);
  if (WIFSIGNALED(Status))
    return 128 + WTERMSIG(Status);
  return -1;
}

} // namespace

// A datagram socket in the temp folder that receives the agent's sd_notify messages.
class TNotifySocket {
public:
  explicit TNotifySocket(const std::string &Path) : FPath(Path) {
    FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path to leave room for the final zero: with the 108 bytes
    // of Linux, 107 characters still fit.
    if (FFd < 0 || Path.size() >= sizeof Address.sun_path)
      throw std::runtime_error("Cannot create the notify socket " + Path);
    std::strcpy(Address.sun_path, Path.c_str());
    ::unlink(Path.c_str());
    if (::bind(FFd, reinterpret_cast<sockaddr *>(&Address), sizeof Address) != 0)
      throw std::system_error(errno, std::generic_category(), "bind " + Path);
    // An agent started as another user may send too.
    ::chmod(Path.c_str(), 0666);
  }
  ~TNotifySocket() {
    ::close(FFd);
    ::unlink(FPath.c_str());
  }
  // Waits for a datagram up to Timeout; "" on time-out.
  std::string Receive(std::chrono::milliseconds Timeout) {
    // A Timeout of 0 only looks for a waiting datagram, which Stop() uses to empty the queue.
    pollfd Poll{FFd, POLLIN, 0};
    if (::poll(&Poll, 1, static_cast<int>(Timeout.count())) != 1)
      return std::string();
    char Buffer[4096];
    // One recv takes one datagram, so messages never run together; anything past 4096 bytes of a
    // datagram is cut off.
    ssize_t Got = ::recv(FFd, Buffer, sizeof Buffer, 0);
    return Got > 0 ? std::string(Buffer, static_cast<size_t>(Got)) : std::string();
  }

private:
  std::string FPath;
  int FFd = -1;
};

TTempDir::TTempDir(const std::string &Prefix) {
  const char *Base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so Template holds the
  // real folder name afterwards.
  std::string Template = std::string(Base && *Base ? Base : "/tmp") + "/" + Prefix + "-XXXXXX";
  if (!::mkdtemp(Template.data()))
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + Template);
  FPath = Template;
}

TTempDir::~TTempDir() {
  std::error_code Ignored;
  fs::remove_all(FPath, Ignored);
}

std::string TTempDir::File(const std::string &Name) const {
  return FPath + "/" + Name;
}

std::string TTempDir::WriteFile(const std::string &Name, const std::string &Text) const {
  std::string Path = File(Name);
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Text;
  // Flushing here brings out write errors such as a full disk, which the stream's destructor would
  // swallow.
  if (!Out.flush())
    throw std::runtime_error("Cannot write " + Path);
  return Path;
}

int FreeTcpPort() {
  return BoundPort(SOCK_STREAM);
}

int FreeUdpPort() {
  return BoundPort(SOCK_DGRAM);
}

// Takes a port the kernel offers for TCP and tries the same number for UDP, starting over with
// another when that one is taken. Like the single-protocol functions it reserves nothing.
int FreeTcpUdpPort() {
  for (int Attempt = 0; Attempt < 50; ++Attempt) {
    int Port = FreeTcpPort();
    if (Port > 0 && BoundPort(SOCK_DGRAM, Port) == Port)
      return Port;
  }
  throw std::runtime_error("No port free for both TCP and UDP");
}

TAgentConfig LoopbackAgentConfig(const std::string &DataDir, int Port,
                                 const std::string &SpeedUrl) {
  TAgentConfig Config;
  Config.LocalOnly = true;
  Config.DataDir = DataDir;
  Config.Port = Port != 0 ? Port : FreeTcpUdpPort();
  Config.UptimeTargets = {"127.0.0.1", "::1"};
  // Without a SpeedUrl the address is a loopback port that nothing was bound to when it was
  // picked, so a speed test stays on this machine.
  Config.SpeedTestUrl =
      !SpeedUrl.empty() ? SpeedUrl : "http://127.0.0.1:" + std::to_string(FreeTcpPort());
  Config.MailHost.clear();
  // No page unless a test asks for one: parallel agents would meet on port + 1.
  Config.WebListen = "";
  // The test's own namespaces only: a probe of this machine's router leaves loopback.
  Config.PathEnabled = false;
  // Tests log in wrongly on purpose; the back-off of a real agent would slow them.
  Config.LoginDelay = 0.01;
  Config.LoginDelayMax = 0.1;
  Config.Dns = false;
  return Config;
}

// Each section must end with an empty line and contain none inside: WriteConfig() cuts sections
// out from their header to the next empty line.
std::string LoopbackAgentToml(const TAgentConfig &Config) {
  std::ostringstream Text;
  Text << "[Parameters]\nLocalOnly = " << (Config.LocalOnly ? 1 : 0) << "\n\n"
       << "[storage]\ndata_dir = " << TomlString(Config.DataDir) << "\n\n"
       << "[network]\nport = " << Config.Port << "\n";
  if (!Config.TlsCert.empty())
    Text << "tls_cert = " << TomlString(Config.TlsCert)
         << "\ntls_key = " << TomlString(Config.TlsKey) << "\n";
  Text << "\n"
       << "[uptime]\ntargets = [";
  for (size_t I = 0; I < Config.UptimeTargets.size(); ++I)
    Text << (I ? ", " : "") << TomlString(Config.UptimeTargets[I]);
  Text << "]\n\n"
       << "[speedtest]\nurl = " << TomlString(Config.SpeedTestUrl) << "\n\n"
       << "[alerts]\nprogram_dir = " << TomlString(Config.AlertProgramDir) << "\n\n";
  // Never a probe of this machine's real router, the hops beyond it or its resolver.
  Text << "[path]\nenabled = " << (Config.PathEnabled ? "true" : "false")
       << "\ndns = " << (Config.Dns ? "true" : "false") << "\n";
  if (Config.Dns)
    Text << "dns_domain = " << TomlString(Config.DnsDomain)
         << "\nresolv_conf = " << TomlString(Config.ResolvConf) << "\n";
  Text << "\n";
  // The caller's ExtraToml may bring a [limits] section of its own.
  Text << "[limits]\nlogin_delay = " << Config.LoginDelay
       << "\nlogin_delay_max = " << Config.LoginDelayMax << "\n\n";
  // An unset WebListen leaves the section out, while an empty string still writes listen = "".
  if (Config.WebListen)
    Text << "[web]\nlisten = " << TomlString(*Config.WebListen) << "\n\n";
  return Text.str();
}

// Only prepares folders and the configuration file; no process runs before Start(). The options
// overwrite the loopback defaults, and WriteConfig() comes last because it writes FConfig as it
// stands then.
TAgentProcess::TAgentProcess(TAgentOptions Options)
    : FDir("vtr-agent"), FOptions(std::move(Options)) {
  std::string DataDir = FOptions.DataDir.empty() ? FDir.File("data") : FOptions.DataDir;
  FConfig = LoopbackAgentConfig(DataDir, FOptions.Port, FOptions.SpeedUrl);
  FConfig.LocalOnly = FOptions.LocalOnly;
  FConfig.UptimeTargets = FOptions.Targets;
  FConfig.TlsCert = FOptions.TlsCert;
  FConfig.TlsKey = FOptions.TlsKey;
  if (FOptions.Web)
    FConfig.WebListen = "127.0.0.1:" + std::to_string(FreeTcpPort());
  // The DNS probe is on only when the test supplies a resolver file.
  FConfig.Dns = !FOptions.ResolvConf.empty();
  FConfig.ResolvConf = FOptions.ResolvConf;
  FConfig.DnsDomain = FOptions.DnsDomain;
  FConfig.AlertProgramDir = FDir.File("alerts");
  std::filesystem::create_directories(FConfig.AlertProgramDir);
  WriteConfig();
}

// Builds the whole file anew from FConfig and the caller's ExtraToml. TOML does not allow a table
// to be defined twice, so a generated section gives way when the caller brings one of the same
// name.
void TAgentProcess::WriteConfig() {
  std::string Toml = LoopbackAgentToml(FConfig);
  // Limits the caller brings replace the test defaults.
  if (size_t Limits = Toml.find("[limits]");
      Limits != std::string::npos && FOptions.ExtraToml.find("[limits]") != std::string::npos)
    Toml.erase(Limits, Toml.find("\n\n", Limits) + 2 - Limits);
  // So is the [web] section.
  if (size_t Web = Toml.find("[web]");
      Web != std::string::npos && FOptions.ExtraToml.find("[web]") != std::string::npos)
    Toml.erase(Web, Toml.find("\n\n", Web) + 2 - Web);
  // The [mail] section is the caller's when it brings one.
  if (FOptions.ExtraToml.find("[mail]") == std::string::npos)
    Toml += "[mail]\nhost = \"\"\n\n";
  std::string Extra = FOptions.ExtraToml;
  // A [path] section of the caller's gets the generated keys it does not set itself, so
  // that the probes it does not mention stay off.
  if (const size_t Caller = Extra.find("[path]\n"); Caller != std::string::npos) {
    const size_t Generated = Toml.find("[path]\n");
    const size_t End = Toml.find("\n\n", Generated);
    // The 7 is the length of the header with its line end, so Lines holds just the generated keys.
    std::istringstream Lines(Toml.substr(Generated + 7, End - Generated - 7));
    std::string Line, Kept;
    // Each line is cut after its equals sign and looked up at a line start in the caller's text.
    // With "enabled = true" from the caller, the generated "enabled = false" is dropped and "dns =
    // false" is kept. The lookup expects exactly one space before the equals sign.
    while (std::getline(Lines, Line))
      if (Extra.find("\n" + Line.substr(0, Line.find(" =") + 2)) == std::string::npos)
        Kept += Line + "\n";
    // The kept keys move under the caller's header and the generated section disappears, which
    // leaves a single [path] table.
    Toml.erase(Generated, End + 2 - Generated);
    Extra.insert(Caller + 7, Kept);
  }
  // The text is remembered so that MayMovePort() can tell whether a test has edited the file
  // since.
  FConfigText = Toml + Extra;
  FConfigPath = FDir.WriteFile("agent.toml", FConfigText);
}

// Moving rewrites the file, so it is allowed only before the first successful start, when the
// caller fixed no port and the file is still exactly what WriteConfig() wrote. Otherwise a test's
// own edit would be lost, or a restarted agent would turn up on another port.
bool TAgentProcess::MayMovePort() const {
  return !FStarted && FOptions.Port == 0 && ReadWholeFile(FConfigPath) == FConfigText;
}

TAgentProcess::~TAgentProcess() {
  if (FPid > 0)
    Stop();
}

int TAgentProcess::WebPort() const {
  const std::string Listen = FConfig.WebListen.value_or("");
  const size_t Colon = Listen.rfind(':');
  return Colon == std::string::npos ? 0 : std::stoi(Listen.substr(Colon + 1));
}

std::string TAgentProcess::DatabasePath() const {
  return FConfig.DataDir + "/Vantor.DB";
}

std::string TAgentProcess::Stdout() const {
  return ReadWholeFile(FDir.File("stdout.txt"));
}

std::string TAgentProcess::Stderr() const {
  return ReadWholeFile(FDir.File("stderr.txt"));
}

// StartOnce() returns false only for a failed bind and throws on other failures, so only port
// clashes are retried. The agent is started at most five times, and Timeout applies to each start
// separately.
void TAgentProcess::Start(std::chrono::milliseconds Timeout) {
  if (FPid > 0)
    throw std::logic_error("The agent already runs");
  // A port found free can be taken by a parallel test before the agent binds it.
  for (int Attempt = 1; !StartOnce(Timeout); ++Attempt) {
    if (!MayMovePort() || Attempt == 5)
      throw std::runtime_error("vtragent exited with status " + std::to_string(FExitStatus) + ": " +
                               Stderr());
    // Which port clashed is not known here, so the web port is replaced along with the main one.
    FConfig.Port = FreeTcpUdpPort();
    if (FOptions.Web)
      FConfig.WebListen = "127.0.0.1:" + std::to_string(FreeTcpPort());
    WriteConfig();
  }
  FStarted = true;
}

bool TAgentProcess::StartOnce(std::chrono::milliseconds Timeout) {
  // stderr.txt is opened for appending and grows over several starts. Searching from this offset
  // keeps an earlier "Could not bind" from being taken for a new one.
  const size_t ErrorsBefore = Stderr().size();
  FNotify.reset(); // its end removes the path the new one binds
  FNotify = std::make_unique<TNotifySocket>(FDir.File("notify.sock"));
  FNotifyMessages.clear();

  std::vector<std::string> Args = {VTRAGENT_PATH, "--config", FConfigPath, "--data-dir",
                                   FConfig.DataDir};
  Args.insert(Args.end(), FOptions.ExtraArgs.begin(), FOptions.ExtraArgs.end());
  // The wrapper goes in front of the agent's path, so FPid is the wrapper's pid and signals go
  // there. It has to exec the agent or pass them on.
  Args.insert(Args.begin(), FOptions.Wrapper.begin(), FOptions.Wrapper.end());
  std::vector<char *> Argv;
  // Argv points into the strings of Args, so Args must be complete by now and stay unchanged until
  // the spawn.
  for (std::string &Arg : Args)
    Argv.push_back(Arg.data());
  Argv.push_back(nullptr);

  std::vector<std::string> Environment;
  // An inherited NOTIFY_SOCKET is left out, since a duplicate entry could send the agent's
  // messages to the wrong socket. The 14 is the length of the name with its equals sign.
  for (char **Entry = environ; *Entry; ++Entry)
    if (std::strncmp(*Entry, "NOTIFY_SOCKET=", 14) != 0)
      Environment.emplace_back(*Entry);
  Environment.push_back("NOTIFY_SOCKET=" + FDir.File("notify.sock"));
  Environment.insert(Environment.end(), FOptions.Environment.begin(), FOptions.Environment.end());
  std::vector<char *> Envp;
  for (std::string &Entry : Environment)
    Envp.push_back(Entry.data());
  Envp.push_back(nullptr);

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string OutPath = FDir.File("stdout.txt"), ErrPath = FDir.File("stderr.txt");
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, OutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, ErrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // posix_spawn does not search PATH, unlike the posix_spawnp in RunProgram(), so the program or
  // wrapper must be given with its path.
  int Error = posix_spawn(&FPid, Argv[0], &Actions, nullptr, Argv.data(), Envp.data());
  posix_spawn_file_actions_destroy(&Actions);
  if (Error != 0) {
    FPid = -1;
    throw std::system_error(Error, std::generic_category(), "posix_spawn " + Args[0]);
  }

  const auto Deadline = TClock::now() + Timeout;
  while (TClock::now() < Deadline) {
    // Waiting in slices of 100 ms lets the loop notice an agent that exits early instead of
    // sitting out the whole Timeout.
    std::string Message = FNotify->Receive(100ms);
    if (!Message.empty())
      FNotifyMessages += Message + "\n";
    // A datagram can carry several lines, so READY=1 is searched for rather than compared.
    if (Message.find("READY=1") != std::string::npos)
      return true;
    if (!Running()) {
      if (Stderr().find("Could not bind", ErrorsBefore) != std::string::npos)
        return false;
      throw std::runtime_error("vtragent exited with status " + std::to_string(FExitStatus) + ": " +
                               Stderr());
    }
  }
  // The agent is still running here, so it is ended and reaped before the error is reported.
  Stop();
  throw std::runtime_error("vtragent did not become ready: " + Stderr());
}

// Also collects the exit status: the first call after the child's end stores it and clears FPid.
// From then on no signal can reach a foreign process that was given the same pid.
bool TAgentProcess::Running() {
  if (FPid <= 0)
    return false;
  int Status = 0;
  pid_t Done = ::waitpid(FPid, &Status, WNOHANG);
  if (Done == FPid) {
    FExitStatus = ExitStatusOf(Status);
    FPid = -1;
    return false;
  }
  return true;
}

// Sends SIGTERM and, once Timeout has passed, SIGKILL, which shows up as status 137. When nothing
// runs, it returns the status of the last run.
int TAgentProcess::Stop(std::chrono::milliseconds Timeout) {
  if (!Running())
    return FExitStatus;
  ::kill(FPid, SIGTERM);
  const auto Deadline = TClock::now() + Timeout;
  while (Running()) {
    // Emptying the socket while waiting keeps the messages of the shutdown and stops a full queue
    // from blocking the agent's send.
    if (FNotify)
      for (std::string Message; !(Message = FNotify->Receive(0ms)).empty();)
        FNotifyMessages += Message + "\n";
    if (TClock::now() >= Deadline) {
      ::kill(FPid, SIGKILL);
      int Status = 0;
      ::waitpid(FPid, &Status, 0);
      FExitStatus = ExitStatusOf(Status);
      FPid = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The agent may have sent a last message between the previous look and its end, so the queue is
  // read once more before the socket is closed.
  if (FNotify)
    for (std::string Message; !(Message = FNotify->Receive(0ms)).empty();)
      FNotifyMessages += Message + "\n";
  FNotify.reset();
  return FExitStatus;
}

// Listens for the full duration even when messages arrive early, and adds them to FNotifyMessages
// as well as returning them.
std::string TAgentProcess::ReceiveNotify(std::chrono::milliseconds For) {
  std::string Received;
  const auto Deadline = TClock::now() + For;
  while (FNotify && TClock::now() < Deadline) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now());
    // Left rounds down to 0 in the last millisecond and can turn negative once the deadline
    // passes. At least 1 ms avoids a busy loop and the endless wait that poll makes of a negative
    // time.
    std::string Message = FNotify->Receive(std::max(Left, 1ms));
    if (!Message.empty())
      Received += Message + "\n";
  }
  FNotifyMessages += Received;
  return Received;
}

// Sends no signal and leaves the agent running on time-out, when it returns -1.
int TAgentProcess::WaitForExit(std::chrono::milliseconds Timeout) {
  const auto Deadline = TClock::now() + Timeout;
  while (Running()) {
    if (TClock::now() >= Deadline)
      return -1;
    std::this_thread::sleep_for(10ms);
  }
  return FExitStatus;
}

// Looks for an entry whose whole text equals Text, not one that contains it. The check comes
// before the clock is read, so even a Timeout of 0 looks once.
bool TAgentProcess::WaitForEvent(const std::string &Text, std::chrono::milliseconds Timeout) const {
  const auto Deadline = TClock::now() + Timeout;
  do {
    try {
      // A new reader in each round lets the wait begin before the agent has created its database.
      TSQLiteReader Reader(DatabasePath());
      std::string Escaped;
      // SQL writes a quote inside a string as two, so can't becomes can''t.
      for (char C : Text)
        Escaped += C == '\'' ? std::string("''") : std::string(1, C);
      if (Reader.Value("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = '" + Escaped + "'") != "0")
        return true;
    } catch (const std::exception &) {
      // The file or the table may not exist yet.
    }
    std::this_thread::sleep_for(50ms);
  } while (TClock::now() < Deadline);
  return false;
}

// Condition is tested before the deadline, so it runs at least once, and an exception from it ends
// the wait and reaches the caller.
bool WaitUntil(const std::function<bool()> &Condition, std::chrono::milliseconds Timeout) {
  const auto Deadline = TClock::now() + Timeout;
  while (!Condition()) {
    if (TClock::now() >= Deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Input and output go through files instead of pipes, so a program that writes a lot cannot block
// on a full pipe while this function waits for its end. There is no time limit.
int RunProgram(const std::vector<std::string> &Argv, std::string *Output,
               const std::string &Input) {
  TTempDir Dir("vtr-run");
  std::string InPath = Dir.WriteFile("in", Input), OutPath = Dir.File("out");
  std::vector<std::string> Args = Argv;
  std::vector<char *> Pointers;
  for (std::string &Arg : Args)
    Pointers.push_back(Arg.data());
  Pointers.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, InPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, OutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so stdout is already the output file here and
  // both streams share it.
  posix_spawn_file_actions_adddup2(&Actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t Pid = -1;
  int Error = posix_spawnp(&Pid, Pointers[0], &Actions, nullptr, Pointers.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Error != 0)
    throw std::system_error(Error, std::generic_category(), "posix_spawnp " + Argv[0]);
  int Status = 0;
  while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  if (Output)
    *Output = ReadWholeFile(OutPath);
  return ExitStatusOf(Status);
}

// Returns the message of a standard exception; anything else that is thrown passes through to the
// caller.
std::string ErrorOf(const std::function<void()> &Action) {
  try {
    Action();
  } catch (const std::exception &E) {
    return E.what();
  }
  return "(no exception)";
}

namespace {

// Sets the short budgets for each test of one file and puts the scale back after it.
class TShortBudgets : public ::testing::EmptyTestEventListener {
public:
  explicit TShortBudgets(std::string File) : FFile(std::move(File)) {}
  void OnTestStart(const ::testing::TestInfo &Test) override {
    // The file name is compared as text, so File must be spelled just as GoogleTest recorded it
    // from __FILE__.
    if (FFile == Test.file())
      FBefore = Faults::SetTimeScale(0.05);
  }
  void OnTestEnd(const ::testing::TestInfo &Test) override {
    if (FFile == Test.file())
      Faults::SetTimeScale(FBefore);
  }

private:
  std::string FFile;
  double FBefore = 1.0;
};

} // namespace

// Takes effect for tests that start after the call. The constant result lets a call initialise a
// variable at namespace scope, which runs it before main.
bool ShortBudgetsForTestsOf(const char *File) {
  // The listener list owns what it is given.
  ::testing::UnitTest::GetInstance()->listeners().Append(new TShortBudgets(File));
  return true;
}

std::chrono::system_clock::time_point LocalTimePoint(int Year, int Month, int Day, int Hour,
                                                     int Minute, int Second) {
  std::tm Local{};
  // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  Local.tm_year = Year - 1900;
  Local.tm_mon = Month - 1;
  Local.tm_mday = Day;
  Local.tm_hour = Hour;
  Local.tm_min = Minute;
  Local.tm_sec = Second;
  // A value of -1 makes mktime work out from the time zone whether daylight saving applies on that
  // date.
  Local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&Local));
}

// The signal takes effect some time after kill returns, so this waits until the process is seen to
// be stopped and throws if that does not happen.
void StopProcess(pid_t Pid) {
  if (::kill(Pid, SIGSTOP) != 0)
    throw std::system_error(errno, std::generic_category(), "kill SIGSTOP");
  int Status = 0;
  // WUNTRACED makes waitpid report a child that stopped, not just one that ended. For a process
  // that is not a child it fails, and the search below takes over.
  if (::waitpid(Pid, &Status, WUNTRACED) == Pid)
    return;
  // Not our child: watch its state instead.
  const std::string StatPath = "/proc/" + std::to_string(Pid) + "/stat";
  // 500 tries with 10 ms between them make about five seconds.
  for (int Try = 0; Try < 500; ++Try) {
    std::string Stat = ReadWholeFile(StatPath);
    // The name in parentheses may itself contain spaces or a parenthesis, so the last one is used.
    // In "42 (a) b) T 1" the state letter T stands two characters after it.
    size_t Close = Stat.rfind(')');
    if (Close != std::string::npos && Close + 2 < Stat.size() && Stat[Close + 2] == 'T')
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("process " + std::to_string(Pid) + " did not stop");
}

// The key has no passphrase because of -nodes, so nothing prompts for one. The certificate names
// both loopback addresses and localhost, so a client may connect by any of the three.
void MakeTestCertificate(const std::string &CertFile, const std::string &KeyFile) {
  std::string Output;
  if (RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                  "-addext", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost", "-keyout", KeyFile,
                  "-out", CertFile},
                 &Output) != 0)
    throw std::runtime_error("openssl could not make a test certificate: " + Output);
}
