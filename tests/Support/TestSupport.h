#pragma once

// Shared fixtures for tests of the agent:
//
//   TTempDir Dir;                          // removed with its contents at the end
//   TAgentProcess Agent;                   // loopback configuration in its own temp dir
//   Agent.Start();                         // runs VTRAGENT_PATH, waits for READY=1
//   ... talk to 127.0.0.1:Agent.Port() ...
//   EXPECT_EQ(Agent.Stop(), 0);            // SIGTERM, waits for the exit status
//   TSQLiteReader Db(Agent.DatabasePath()); Db.Rows("SELECT ...");
//
// Ports come from the kernel (bind to port 0), so tests can run in parallel.

#include "Core.Config.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// A fresh folder under $TMPDIR (or /tmp); removed recursively by the destructor.
class TTempDir {
public:
  explicit TTempDir(const std::string &Prefix = "vtr-test");
  ~TTempDir();
  TTempDir(const TTempDir &) = delete;
  TTempDir &operator=(const TTempDir &) = delete;

  const std::string &Path() const { return FPath; }
  // Path of Name inside the folder.
  std::string File(const std::string &Name) const;
  // Writes Text to File(Name) and returns that path.
  std::string WriteFile(const std::string &Name, const std::string &Text) const;

private:
  std::string FPath;
};

// A port that was free on 127.0.0.1 a moment ago (bound to port 0, then closed).
int FreeTcpPort();
// Sends SIGSTOP and returns once every thread of the process has stopped: kill() only
// queues the signal, and on a busy machine the process may serve a request before it stops.
void StopProcess(pid_t Pid);
int FreeUdpPort();
// A port free for both TCP and UDP (the agent uses one number for both).
int FreeTcpUdpPort();

// An agent configuration that keeps all traffic on loopback: targets 127.0.0.1 and
// ::1, LocalOnly, the speed test at SpeedUrl (empty: a loopback port where nothing
// listens), no mail, no DNS probe (the machine's resolvers are not on loopback). For
// tests that create TMainClass in their own process.
TAgentConfig LoopbackAgentConfig(const std::string &DataDir, int Port = 0,
                                 const std::string &SpeedUrl = std::string());
// The same configuration as TOML text, for the real program.
std::string LoopbackAgentToml(const TAgentConfig &Config);

struct TAgentOptions {
  // Empty: a loopback port where nothing listens, so speed tests fail at once.
  std::string SpeedUrl;
  // 0: a free port.
  int Port = 0;
  bool LocalOnly = true;
  std::vector<std::string> Targets = {"127.0.0.1", "::1"};
  // Appended to the configuration file (for example a [mail] section pointing at a
  // local SMTP server; the generated file has "[mail] host" empty otherwise). A [path]
  // section here gets the generated [path] keys it does not set (dns = false).
  std::string ExtraToml;
  // Set when the data folder must outlive the process object (a second start).
  std::string DataDir;
  std::vector<std::string> ExtraArgs;
  // PEM certificate and key: the agent then speaks HTTPS.
  std::string TlsCert, TlsKey;
  // The page for browsers on a free loopback port (WebPort()); off otherwise.
  bool Web = false;
  // A resolv.conf naming resolvers on loopback: the DNS probe is on and asks them
  // (under DnsDomain). Empty: the probe is off.
  std::string ResolvConf;
  std::string DnsDomain = "probe.test";
  // "NAME=value" entries added to the agent's environment (fault hooks, WATCHDOG_USEC).
  std::vector<std::string> Environment;
  // A program (with its arguments, absolute path first) that runs the agent, for
  // example setpriv to take a capability away or to run it as another user.
  std::vector<std::string> Wrapper;
};

class TNotifySocket;

// The real vtragent with a loopback configuration in a temporary folder.
class TAgentProcess {
public:
  explicit TAgentProcess(TAgentOptions Options = {});
  // Stops the agent when it still runs.
  ~TAgentProcess();
  TAgentProcess(const TAgentProcess &) = delete;
  TAgentProcess &operator=(const TAgentProcess &) = delete;

  // Starts the program with --config and --data-dir and waits until it reports
  // READY=1 (the command server listens by then). Throws std::runtime_error with the
  // program's stderr when it exits or is not ready in Timeout. On the first start, a
  // port that this class chose and that another program took meanwhile is replaced
  // by a free one.
  void Start(std::chrono::milliseconds Timeout = std::chrono::seconds(20));
  // SIGTERM, then waits for the exit; returns the exit status (128 + signal when it
  // was killed). SIGKILL after Timeout.
  int Stop(std::chrono::milliseconds Timeout = std::chrono::seconds(20));
  // Waits until an EVENT row with this text exists (the first tick writes the journal
  // about one second after start). False after Timeout.
  bool WaitForEvent(const std::string &Text,
                    std::chrono::milliseconds Timeout = std::chrono::seconds(10)) const;
  bool Running();

  pid_t Pid() const { return FPid; }
  int Port() const { return FConfig.Port; }
  // The page's port (TAgentOptions::Web); 0 without one.
  int WebPort() const;
  const std::string &DataDir() const { return FConfig.DataDir; }
  std::string DatabasePath() const;
  const std::string &ConfigPath() const { return FConfigPath; }
  // The agent's alert program folder ([alerts] program_dir), empty at first.
  const std::string &ProgramDir() const { return FConfig.AlertProgramDir; }
  const TAgentConfig &Config() const { return FConfig; }
  // Every sd_notify message received so far, one per line ("READY=1", "STOPPING=1").
  const std::string &NotifyMessages() const { return FNotifyMessages; }
  // Collects sd_notify messages for For and returns those that came in that time.
  std::string ReceiveNotify(std::chrono::milliseconds For);
  // Waits up to Timeout for the agent to end by itself; its exit status, or -1 when it
  // still runs.
  int WaitForExit(std::chrono::milliseconds Timeout);
  // What the agent wrote to stdout / stderr so far.
  std::string Stdout() const;
  std::string Stderr() const;

private:
  void WriteConfig();
  // One start; false when the agent ended because its port was taken.
  bool StartOnce(std::chrono::milliseconds Timeout);
  bool MayMovePort() const;

  TTempDir FDir;
  TAgentOptions FOptions;
  TAgentConfig FConfig;
  std::string FConfigPath;
  std::string FConfigText; // as written, to tell whether a test changed the file
  bool FStarted = false;
  std::unique_ptr<TNotifySocket> FNotify;
  std::string FNotifyMessages;
  pid_t FPid = -1;
  int FExitStatus = -1;
};

// Read-only access to a database file with plain SQLite, independent of the agent's
// own layer. Every cell is returned as text ("" for NULL).
class TSQLiteReader {
public:
  explicit TSQLiteReader(const std::string &Path);
  ~TSQLiteReader();
  TSQLiteReader(const TSQLiteReader &) = delete;
  TSQLiteReader &operator=(const TSQLiteReader &) = delete;

  std::vector<std::vector<std::string>> Rows(const std::string &SQL);
  // First cell of the first row; "" when there is no row.
  std::string Value(const std::string &SQL);

private:
  struct sqlite3 *FDb = nullptr;
};

// The agent's schema exactly as "sqlite3 FILE .schema" prints it.
const char *ExpectedDatabaseSchema();

// Checks Condition every 10 ms until it holds; false when Timeout passed first. For a
// test that expects something to happen: the default is a hang guard, far beyond what a
// busy machine needs.
bool WaitUntil(const std::function<bool()> &Condition,
               std::chrono::milliseconds Timeout = std::chrono::seconds(20));

// The message of the exception Action throws, or "(no exception)".
std::string ErrorOf(const std::function<void()> &Action);

// Runs the tests written in File (pass __FILE__) with the agent's fault budgets (lock
// budget, busy time-out, stall limits) cut to a twentieth, as VTR_TEST_TIME_SCALE=0.05
// does for an agent process; the other tests of the same executable keep the real ones.
// Call it once per file, at static initialisation; returns true.
bool ShortBudgetsForTestsOf(const char *File);

// A local wall-clock time as a system_clock point (daylight saving decided by mktime).
std::chrono::system_clock::time_point LocalTimePoint(int Year, int Month, int Day, int Hour,
                                                     int Minute, int Second);

// Runs a program without a shell and returns its exit status; Output gets stdout and
// stderr together.
int RunProgram(const std::vector<std::string> &Argv, std::string *Output = nullptr,
               const std::string &Input = std::string());

// A throw-away self-signed certificate (EC P-256, CN and addresses of loopback)
// made with the openssl tool; throws when it fails.
void MakeTestCertificate(const std::string &CertFile, const std::string &KeyFile);
