// Faults injected into a real vtragent on loopback: what the database and the journal
// hold afterwards. Test builds (VTR_TEST_HOOKS) scale the agent's time budgets by
// VTR_TEST_TIME_SCALE, so that a lock of "40 s" lasts 2 s here.

#include "Common.Types.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Budgets of the agent times this: lock budget 60 s -> 3 s, busy time-out 3 s -> 150 ms.
constexpr double TimeScale = 0.05;
const std::string ScaleEnv = "VTR_TEST_TIME_SCALE=0.05";

#define SKIP_WITHOUT_HOOKS()                                                                       \
  do {                                                                                             \
    if (!HooksCompiled())                                                                          \
      GTEST_SKIP() << "fault hooks are compiled into Debug (test) builds only";                    \
  } while (0)

bool HooksCompiled() {
#ifdef VTR_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

// A data folder whose database already has a ping interval of 1 s and no speed test,
// so that cycles come every second and nothing else writes.
void PrepareDatabase(const std::string &Dir) {
  std::string Output;
  ASSERT_EQ(RunProgram({"sqlite3", Dir + "/Vantor.DB",
                        "CREATE TABLE IF NOT EXISTS CONFIG (\r\nPARAM_NAME TEXT NOT NULL PRIMARY "
                        "KEY,\r\nPARAM_VALUE VARIANT)\r\n;"
                        "INSERT OR REPLACE INTO CONFIG VALUES ('uptime.interval', 1);"
                        "INSERT OR REPLACE INTO CONFIG VALUES ('speed.enabled', 0);"},
                       &Output),
            0)
      << Output;
  // As the agent makes it: a looser mode would add a warning to the journal.
  ASSERT_EQ(::chmod((Dir + "/Vantor.DB").c_str(), 0600), 0);
}

std::string Value(const std::string &Path, const std::string &SQL) {
  return TSQLiteReader(Path).Value(SQL);
}

int StoredCycles(const std::string &Path) {
  std::string Text = Value(Path, "SELECT TOTAL(PING_COUNT + LOST_COUNT) FROM UPTIME");
  return Text.empty() ? 0 : static_cast<int>(std::stod(Text));
}

int EventCount(const std::string &Path, const std::string &Like) {
  return std::stoi(
      Value(Path, "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE '" + Like + "'"));
}

bool WaitFor(const std::function<bool()> &Condition, milliseconds Timeout) {
  const auto Deadline = steady_clock::now() + Timeout;
  while (steady_clock::now() < Deadline) {
    try {
      if (Condition())
        return true;
    } catch (const std::exception &) {
      // The database may be busy for a moment.
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The agent on the prepared folder Dir with shortened budgets, once it has stored a cycle.
std::unique_ptr<TAgentProcess> StartCycling(const std::string &Dir,
                                            const std::string &Scale = ScaleEnv) {
  PrepareDatabase(Dir);
  TAgentOptions Options;
  Options.DataDir = Dir;
  Options.Environment = {Scale};
  auto Agent = std::make_unique<TAgentProcess>(Options);
  Agent->Start();
  const std::string Path = Agent->DatabasePath();
  EXPECT_TRUE(WaitFor([&] { return StoredCycles(Path) >= 1; }, 10s)) << Agent->Stderr();
  return Agent;
}

size_t Occurrences(const std::string &Text, const std::string &What) {
  size_t Count = 0;
  for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1))
    ++Count;
  return Count;
}

// A second connection that holds the write lock, as a backup or "sqlite3" without
// -readonly does.
class TWriteLock {
public:
  explicit TWriteLock(const std::string &Path) {
    EXPECT_EQ(sqlite3_open(Path.c_str(), &FDb), SQLITE_OK);
    sqlite3_busy_timeout(FDb, 5000);
    EXPECT_EQ(sqlite3_exec(FDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(FDb);
  }
  ~TWriteLock() {
    sqlite3_exec(FDb, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(FDb);
  }

private:
  sqlite3 *FDb = nullptr;
};

// Open descriptors of the process Pid.
int Descriptors(pid_t Pid) {
  int Count = 0;
  std::error_code Error;
  for (auto It = std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd", Error);
       !Error && It != std::filesystem::directory_iterator(); It.increment(Error))
    ++Count;
  return Count;
}

// The soft limit of open files of the process Pid, as /proc shows it.
std::string SoftFileLimit(pid_t Pid) {
  std::ifstream Limits("/proc/" + std::to_string(Pid) + "/limits");
  for (std::string Line; std::getline(Limits, Line);)
    if (Line.rfind("Max open files", 0) == 0) {
      std::string Rest = Line.substr(std::strlen("Max open files"));
      return Rest.substr(Rest.find_first_not_of(' '),
                         Rest.find(' ', Rest.find_first_not_of(' ')) - Rest.find_first_not_of(' '));
    }
  return {};
}

// A TCP connection to the agent that sends nothing, as a console that hangs does.
class TIdleConnection {
public:
  explicit TIdleConnection(int Port) : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(static_cast<uint16_t>(Port));
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(FFd.Get(), reinterpret_cast<sockaddr *>(&To), sizeof(To)), 0)
        << std::strerror(errno);
  }

private:
  TUniqueFd FFd;
};

} // namespace

TEST(AgentRecovery, SqliteReaderHoldingAReadTransactionNeverBlocksWrites) {
  TTempDir Data("vtr-data");
  PrepareDatabase(Data.Path());
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  TAgentProcess Agent(Options);
  Agent.Start();
  const std::string Path = Agent.DatabasePath();
  ASSERT_TRUE(WaitFor([&] { return StoredCycles(Path) >= 2; }, 10s)) << Agent.Stderr();
  EXPECT_EQ(Value(Path, "PRAGMA journal_mode"), "wal");

  // The reader sees one snapshot for 3 s while the agent goes on storing its cycles.
  std::string Output;
  ASSERT_EQ(RunProgram({"sqlite3", "-readonly", Path}, &Output,
                       "BEGIN;\nSELECT TOTAL(PING_COUNT + LOST_COUNT) FROM UPTIME;\n"
                       ".shell sleep 3\n"
                       "SELECT TOTAL(PING_COUNT + LOST_COUNT) FROM UPTIME;\nCOMMIT;\n"),
            0)
      << Output;
  const int After = StoredCycles(Path);
  ASSERT_EQ(Occurrences(Output, "\n"), 2u) << Output;
  const std::string First = Output.substr(0, Output.find('\n'));
  EXPECT_EQ(Output, First + "\n" + First + "\n") << "the read transaction sees one snapshot";
  EXPECT_GE(After, static_cast<int>(std::stod(First)) + 2) << "cycles were stored meanwhile";
  EXPECT_TRUE(Agent.Running());
  EXPECT_EQ(EventCount(Path, "%locked%"), 0);
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
}

TEST(AgentRecovery, LockHeldByAnotherProgram) {
  SKIP_WITHOUT_HOOKS();
  // 16 s, well inside the budget of 60 s; 90 s, beyond it. The first case runs at half
  // time, so that a statement waits 1.5 s for the lock: a ping cycle that waited for
  // its write would take 2.5 s instead of the interval's 1 s. The lock of the second
  // case is held until the agent gives up, so that the test sees when it does: writes
  // are retried once a second (not scaled), so it gives up between the budget and a
  // second and a busy time-out later.
  struct TCase {
    int HeldSeconds; // unscaled, as a user would see it
    double Scale;
    bool Survives;
  } Cases[] = {{16, 0.5, true}, {90, TimeScale, false}};
  const double Budget = 60 * TimeScale;
  for (const TCase &C : Cases) {
    SCOPED_TRACE("lock held for " + std::to_string(C.HeldSeconds) + " s");
    TTempDir Data("vtr-data");
    auto AgentOwner = StartCycling(Data.Path(), "VTR_TEST_TIME_SCALE=" + std::to_string(C.Scale));
    TAgentProcess &Agent = *AgentOwner;
    const std::string Path = Agent.DatabasePath();
    const int Before = StoredCycles(Path);
    const auto Locked = steady_clock::now();
    if (C.Survives) {
      const int HeldMs = static_cast<int>(C.HeldSeconds * 1000 * C.Scale);
      int AtLock = 0;
      {
        TWriteLock Lock(Path);
        // Read inside the lock: what was stored before it.
        AtLock = StoredCycles(Path);
        std::this_thread::sleep_for(milliseconds(HeldMs));
      }
      // Every cycle of the lock is written once it is gone, with the next cycle (the
      // limit is a hang guard).
      ASSERT_TRUE(
          WaitFor([&] { return EventCount(Path, "The database can be written again%") == 1; }, 20s))
          << Agent.Stderr();
      const int During = StoredCycles(Path) - AtLock;
      EXPECT_TRUE(Agent.Running()) << Agent.Stderr();
      // One cycle a second went on under the lock (8 in 8 s, and one or two after it
      // before the journal has its line), not one every 2.5 s (3 or 4, and one or two
      // after): at least 6, with two to spare.
      EXPECT_GE(During, HeldMs / 1000 - 2) << "cycles stored for a lock of " << HeldMs << " ms";
      EXPECT_EQ(EventCount(Path, "The database is locked by another program%"), 1);
      EXPECT_EQ(EventCount(Path, "%FATAL%"), 0);
      EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
    } else {
      {
        TWriteLock Lock(Path);
        EXPECT_EQ(Agent.WaitForExit(seconds(static_cast<int>(C.HeldSeconds * TimeScale) + 5)), 1)
            << Agent.Stderr();
      }
      const double GaveUpAfter = duration<double>(steady_clock::now() - Locked).count();
      EXPECT_GT(GaveUpAfter, Budget);
      EXPECT_LT(GaveUpAfter, Budget + 4);
      EXPECT_NE(Agent.Stderr().find("FATAL: The database has been locked by another program for "
                                    "more than 3 s"),
                std::string::npos)
          << Agent.Stderr();
      EXPECT_NE(Agent.Stderr().find("journal entries could not be stored"), std::string::npos)
          << "what the locked database could not take went to the system journal";
      EXPECT_NE(Agent.Stderr().find(" ping cycles could not be stored"), std::string::npos)
          << "the cycles the locked database could not take are counted in the system journal";
      EXPECT_GE(StoredCycles(Path), Before);
    }
  }
}

TEST(AgentRecovery, FullDiskKeepsMeasurementsUntilSpaceReturns) {
  SKIP_WITHOUT_HOOKS();
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for a private tmpfs";
  // A private mount namespace for this test process (and the agent it starts).
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  TTempDir Data("vtr-full");
  ASSERT_EQ(::mount("tmpfs", Data.Path().c_str(), "tmpfs", 0, "size=2m"), 0)
      << std::strerror(errno);
  struct TUnmount {
    std::string Path;
    ~TUnmount() { ::umount2(Path.c_str(), MNT_DETACH); }
  } Unmount{Data.Path()};
  auto AgentOwner = StartCycling(Data.Path());
  TAgentProcess &Agent = *AgentOwner;
  const std::string Path = Agent.DatabasePath();

  // Fill the file system to its last byte.
  const std::string Filler = Data.File("filler");
  {
    int Fd = ::open(Filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(Fd, 0);
    std::vector<char> Block(4096, 'x');
    while (::write(Fd, Block.data(), Block.size()) > 0) {
    }
    while (::write(Fd, Block.data(), 1) > 0) {
    }
    ::close(Fd);
  }
  const int Before = StoredCycles(Path);
  const auto Filled = steady_clock::now();
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(Agent.Running()) << Agent.Stderr();
  EXPECT_LE(StoredCycles(Path), Before + 1) << "nothing fits on a full disk";
  ::unlink(Filler.c_str());
  const double FullFor = duration<double>(steady_clock::now() - Filled).count();

  ASSERT_TRUE(
      WaitFor([&] { return EventCount(Path, "The database can be written again%") == 1; }, 20s))
      << Agent.Stderr();
  EXPECT_GE(StoredCycles(Path) - Before, static_cast<int>(FullFor) - 1)
      << "the cycles of the full disk were kept and written";
  EXPECT_EQ(EventCount(Path, "Cannot write to the database%"), 1) << "said once, not each second";
  EXPECT_EQ(Occurrences(Agent.Stderr(), "Cannot write to the database"), 1u) << Agent.Stderr();
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
}

TEST(AgentRecovery, FailedJournalFlushEndsTheProcessAndLosesNoEntry) {
  SKIP_WITHOUT_HOOKS();
  TTempDir Data("vtr-data");
  PrepareDatabase(Data.Path());
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  Options.Environment = {ScaleEnv, "VTR_TEST_FAULTS=flush-fail"};
  TAgentProcess Agent(Options);
  Agent.Start();
  // The first flush fails about a second after the start; the limit is a hang guard.
  EXPECT_EQ(Agent.WaitForExit(20s), 1) << Agent.Stderr();
  auto Rows = TSQLiteReader(Agent.DatabasePath())
                  .Rows("SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT ORDER BY ID");
  const std::vector<std::vector<std::string>> Expected = {
      {"Vantor has started", "2"}, // the entry of the failed flush, stored later
      {"TTimer FATAL: The database disk image is malformed: flush failure injected by a test", "0"},
      {"Internal error: service will be restarted", "0"}};
  EXPECT_EQ(Rows, Expected);
  EXPECT_NE(Agent.Stderr().find("TTimer FATAL: The database disk image is malformed"),
            std::string::npos)
      << Agent.Stderr();
}

TEST(AgentRecovery, WatchdogIsFedOnlyWhileWorkersMakeProgress) {
  SKIP_WITHOUT_HOOKS();
  TTempDir Data("vtr-data");
  PrepareDatabase(Data.Path());
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  // The uptime monitor hangs in its cycle from 3 s on; its work limit is then
  // 1 s (one echo) + 2 x 150 ms + 1.5 s.
  Options.Environment = {ScaleEnv, "VTR_TEST_FAULTS=uptime-hang@3", "WATCHDOG_USEC=4000000"};
  TAgentProcess Agent(Options);
  Agent.Start();
  EXPECT_GE(Occurrences(Agent.ReceiveNotify(2500ms), "WATCHDOG=1"), 1u);
  Agent.ReceiveNotify(5500ms);
  EXPECT_EQ(Agent.ReceiveNotify(2000ms), "") << "no watchdog while the monitor hangs";
  EXPECT_EQ(Occurrences(Agent.Stderr(), "TUptimeMonitor has made no progress"), 1u)
      << Agent.Stderr();
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
  EXPECT_EQ(EventCount(Agent.DatabasePath(), "TUptimeMonitor has made no progress for % s; the "
                                             "watchdog will restart the agent"),
            1);
}

// Moves this test process into a network namespace of its own, with loopback up and the
// hosts 10.77.200.2 and fd77:200::2 behind a veth peer that drops every frame: each echo to
// them is sent and times out. The agents it starts inherit the namespace.
static void EnterNamespaceWithSilentHosts() {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  for (const std::vector<std::string> &Command :
       {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "vtrdown0", "type", "veth", "peer", "name", "vtrdown1"},
        {"ip", "addr", "add", "10.77.200.1/24", "dev", "vtrdown0"},
        {"ip", "-6", "addr", "add", "fd77:200::1/64", "dev", "vtrdown0", "nodad"},
        {"ip", "link", "set", "vtrdown0", "up"},
        {"ip", "link", "set", "vtrdown1", "up"},
        {"ip", "neigh", "add", "10.77.200.2", "lladdr", "02:00:00:00:77:02", "dev", "vtrdown0"},
        {"ip", "-6", "neigh", "add", "fd77:200::2", "lladdr", "02:00:00:00:77:02", "dev",
         "vtrdown0"}}) {
    std::string Output;
    ASSERT_EQ(RunProgram(Command, &Output), 0) << Output;
  }
}

TEST(AgentRecovery, DownPeriodSurvivesKillAndStop) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  // The agent pings an address whose frames are dropped: every echo is sent and times
  // out, so the line is "down".
  ASSERT_NO_FATAL_FAILURE(EnterNamespaceWithSilentHosts());
  TTempDir Data("vtr-data");
  PrepareDatabase(Data.Path());
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  Options.Targets = {"10.77.200.2"};
  const std::string Path = Data.File("Vantor.DB");
  auto DownMark = [&] {
    return Value(Path, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'uptime.down'");
  };
  {
    TAgentProcess Agent(Options);
    Agent.Start();
    // Lost cycles every second, each storing the period's start and its last cycle.
    ASSERT_TRUE(WaitFor([&] { return StoredCycles(Path) >= 3; }, 15s)) << Agent.Stderr();
    ::kill(Agent.Pid(), SIGKILL);
    EXPECT_EQ(Agent.WaitForExit(5s), 128 + SIGKILL);
  }
  EXPECT_EQ(Value(Path, "SELECT COUNT(*) FROM DOWNTIME"), "0");
  const std::string Mark = DownMark();
  ASSERT_FALSE(Mark.empty());
  const long long Began = std::stoll(Mark), Last = std::stoll(Mark.substr(Mark.find(' ')));
  EXPECT_GE(Last - Began, 1);

  TAgentProcess Agent(Options);
  Agent.Start();
  // The line's period (and that of IPv4, its only family, FAMILY_DOWNTIME's own).
  ASSERT_TRUE(WaitFor(
      [&] { return EventCount(Path, "The period without connectivity %recovered with%") == 1; },
      10s))
      << Agent.Stderr();
  auto Periods = TSQLiteReader(Path).Rows("SELECT DURATION FROM DOWNTIME ORDER BY DAY, STARTED");
  ASSERT_EQ(Periods.size(), 1u);
  EXPECT_EQ(Periods[0][0], std::to_string(Last - Began)) << "up to the last stored cycle";
  EXPECT_EQ(EventCount(Path, "The period without connectivity that began at % was still running "
                             "when the agent ended unexpectedly: recovered with " +
                                 std::to_string(Last - Began) + " s, up to the last stored cycle"),
            1);

  // A new period runs; a clean stop stores it with its duration so far.
  ASSERT_TRUE(WaitFor([&] { return !DownMark().empty(); }, 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
  Periods = TSQLiteReader(Path).Rows("SELECT DURATION FROM DOWNTIME ORDER BY DAY, STARTED");
  ASSERT_EQ(Periods.size(), 2u);
  EXPECT_GE(std::stoi(Periods[1][0]), 2);
  EXPECT_EQ(DownMark(), "");
  EXPECT_EQ(EventCount(Path, "%was still running at stop: stored with its%"), 1);
}

TEST(AgentRecovery, FamilyDownPeriodSurvivesKillAndStop) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  // IPv4 answers on loopback, the IPv6 target never: each cycle is good while IPv6 has
  // no connectivity.
  ASSERT_NO_FATAL_FAILURE(EnterNamespaceWithSilentHosts());
  TTempDir Data("vtr-data");
  PrepareDatabase(Data.Path());
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  Options.Targets = {"127.0.0.1", "fd77:200::2"};
  const std::string Path = Data.File("Vantor.DB");
  auto Mark = [&] {
    return Value(Path, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'uptime.down.ipv6'");
  };
  auto Periods = [&] {
    return TSQLiteReader(Path).Rows(
        "SELECT FAMILY, DURATION FROM FAMILY_DOWNTIME ORDER BY DAY, STARTED");
  };
  long long Began = 0, Last = 0;
  {
    TAgentProcess Agent(Options);
    Agent.Start();
    // Each cycle stores the IPv6 period's start and its last cycle (about 1 s apart:
    // the IPv6 echo waits for its time-out).
    ASSERT_TRUE(WaitFor(
        [&] {
          std::string Text = Mark();
          if (Text.empty())
            return false;
          Began = std::stoll(Text);
          Last = std::stoll(Text.substr(Text.find(' ')));
          return Last - Began >= 1;
        },
        20s))
        << Agent.Stderr();
    ::kill(Agent.Pid(), SIGKILL);
    EXPECT_EQ(Agent.WaitForExit(5s), 128 + SIGKILL);
  }
  EXPECT_TRUE(Periods().empty());
  EXPECT_EQ(Value(Path, "SELECT COUNT(*) FROM DOWNTIME"), "0") << "the line itself was up";
  const std::string Left = Mark();
  ASSERT_FALSE(Left.empty());
  Began = std::stoll(Left);
  Last = std::stoll(Left.substr(Left.find(' ')));

  TAgentProcess Agent(Options);
  Agent.Start();
  ASSERT_TRUE(WaitFor([&] { return !Periods().empty(); }, 10s)) << Agent.Stderr();
  auto Stored = Periods();
  ASSERT_EQ(Stored.size(), 1u);
  EXPECT_EQ(Stored[0], (std::vector<std::string>{"6", std::to_string(Last - Began)}))
      << "up to the last stored cycle";
  // The journal is written a moment later.
  EXPECT_TRUE(WaitFor(
      [&] {
        return EventCount(Path, "The period without IPv6 connectivity that began at % was still "
                                "running when the agent ended unexpectedly: recovered with " +
                                    std::to_string(Last - Began) +
                                    " s, up to the last stored cycle") == 1;
      },
      5s));

  // IPv6 is still silent: a new period runs and a clean stop stores it with its time so far.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string Text = Mark();
        return !Text.empty() && Text != Left &&
               std::stoll(Text.substr(Text.find(' '))) > std::stoll(Text);
      },
      10s));
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
  Stored = Periods();
  ASSERT_EQ(Stored.size(), 2u);
  EXPECT_EQ(Stored[1][0], "6");
  EXPECT_GE(std::stoi(Stored[1][1]), 1);
  EXPECT_EQ(Mark(), "");
  EXPECT_EQ(Value(Path, "SELECT COUNT(*) FROM FAMILY_DOWNTIME WHERE FAMILY = 4"), "0");
}

// The agent's wall clock, set by a test: the system clock plus Seconds (VTR_TEST_CLOCK_FILE).
static void SetAgentClock(const std::string &File, long long Seconds) {
  std::ofstream(File + ".new") << Seconds << "\n";
  std::filesystem::rename(File + ".new", File);
}

// The wall clock is set a day forward and then back past its start while the line is
// down; the agent is killed and started again. Every length is the time that passed.
TEST(AgentRecovery, ClockSetDuringAnOutageChangesNoLength) {
  SKIP_WITHOUT_HOOKS();
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_NO_FATAL_FAILURE(EnterNamespaceWithSilentHosts());
  TTempDir Data("vtr-data");
  PrepareDatabase(Data.Path());
  const std::string Clock = Data.File("clock");
  SetAgentClock(Clock, 0);
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  Options.Targets = {"10.77.200.2"};
  Options.Environment = {"VTR_TEST_CLOCK_FILE=" + Clock};
  const std::string Path = Data.File("Vantor.DB");
  auto Mark = [&] {
    return Value(Path, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'uptime.down'");
  };
  long long Began = 0, Last = 0, Length = 0;
  auto ReadMark = [&] { std::istringstream(Mark()) >> Began >> Last >> Length; };
  const auto Start = steady_clock::now();
  {
    TAgentProcess Agent(Options);
    Agent.Start();
    ASSERT_TRUE(WaitFor([&] { return StoredCycles(Path) >= 1; }, 15s)) << Agent.Stderr();
    SetAgentClock(Clock, 86400);
    ASSERT_TRUE(Agent.WaitForEvent("The system clock was set forward by 86400 s; lengths of "
                                   "down periods and other durations are measured on the "
                                   "monotonic clock and keep their true values"))
        << Agent.Stderr();
    SetAgentClock(Clock, -3600);
    ASSERT_TRUE(WaitFor(
        [&] { return EventCount(Path, "The system clock was set back by 90000 s;%") == 1; }, 10s))
        << Agent.Stderr();
    // A mark written after the step back: its last cycle lies before its start.
    ASSERT_TRUE(WaitFor(
        [&] {
          ReadMark();
          return Last < Began && Length >= 2;
        },
        15s))
        << Mark();
    ::kill(Agent.Pid(), SIGKILL);
    EXPECT_EQ(Agent.WaitForExit(5s), 128 + SIGKILL);
  }
  const long long Passed = duration_cast<seconds>(steady_clock::now() - Start).count();
  ReadMark();
  EXPECT_LE(Length, Passed) << Mark();
  EXPECT_EQ(Value(Path, "SELECT COUNT(*) FROM DOWNTIME"), "0");

  TAgentProcess Agent(Options);
  Agent.Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        return EventCount(Path, "The period without connectivity that began at % was still "
                                "running when the agent ended unexpectedly: recovered with " +
                                    std::to_string(Length) + " s, up to the last stored cycle") ==
               1;
      },
      10s))
      << Agent.Stderr();
  EXPECT_EQ(Value(Path, "SELECT DURATION FROM DOWNTIME"), std::to_string(Length));
  EXPECT_EQ(Value(Path, "SELECT DURATION FROM FAMILY_DOWNTIME WHERE FAMILY = 4"),
            std::to_string(Length));
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
  EXPECT_EQ(Mark(), "");
}

// A start with the clock 100 days ahead: the age of the journal counts from its newest
// entry, so the real entries stay and only those 90 days older than it go.
TEST(AgentRecovery, StartWithTheClockFarAheadKeepsTheJournal) {
  SKIP_WITHOUT_HOOKS();
  TTempDir Data("vtr-data");
  PrepareDatabase(Data.Path());
  std::string Output;
  ASSERT_EQ(RunProgram({"sqlite3", Data.File("Vantor.DB"),
                        "CREATE TABLE EVENT (\r\nID INTEGER PRIMARY KEY NOT NULL,\r\nMESSAGE_TEXT "
                        "TEXT NOT NULL,\r\nMESSAGE_TIME TIMESTAMP NOT NULL,\r\nMESSAGE_TYPE "
                        "INTEGER NOT NULL)\r\n;"
                        "WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < "
                        "20) INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) SELECT "
                        "'old ' || I, datetime('now', 'localtime', '-180 days'), 2 FROM N;"
                        "WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < "
                        "50) INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) "
                        "SELECT 'recent ' || I, datetime('now', 'localtime', '-' || I || ' days'), "
                        "2 FROM N;"},
                       &Output),
            0)
      << Output;
  const std::string Clock = Data.File("clock");
  SetAgentClock(Clock, 100 * 86400);
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  Options.Environment = {"VTR_TEST_CLOCK_FILE=" + Clock};
  TAgentProcess Agent(Options);
  Agent.Start();
  const std::string Path = Agent.DatabasePath();
  // The first tick stores "has started" and prunes.
  ASSERT_TRUE(Agent.WaitForEvent("Vantor has started")) << Agent.Stderr();
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
  EXPECT_EQ(EventCount(Path, "recent %"), 50);
  EXPECT_EQ(EventCount(Path, "old %"), 0);
}

TEST(AgentRecovery, JournalKeepsNinetyDaysAndAtMostHundredThousandRows) {
  TTempDir Data("vtr-data");
  PrepareDatabase(Data.Path());
  std::string Output;
  // 20 entries from half a year ago, then 100 010 of the last days.
  ASSERT_EQ(
      RunProgram({"sqlite3", Data.File("Vantor.DB"),
                  "CREATE TABLE EVENT (\r\nID INTEGER PRIMARY KEY NOT NULL,\r\nMESSAGE_TEXT "
                  "TEXT NOT NULL,\r\nMESSAGE_TIME TIMESTAMP NOT NULL,\r\nMESSAGE_TYPE "
                  "INTEGER NOT NULL)\r\n;"
                  "WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < "
                  "20) INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) SELECT "
                  "'old ' || I, datetime('now', 'localtime', '-180 days'), 2 FROM N;"
                  "WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < "
                  "100010) INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) "
                  "SELECT 'recent ' || I, datetime('now', 'localtime', '-2 days'), 2 FROM N;"},
                 &Output),
      0)
      << Output;
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  TAgentProcess Agent(Options);
  Agent.Start();
  const std::string Path = Agent.DatabasePath();
  // The first tick stores "has started" and prunes.
  ASSERT_TRUE(WaitFor([&] { return Value(Path, "SELECT COUNT(*) FROM EVENT") == "100000"; }, 10s))
      << Value(Path, "SELECT COUNT(*) FROM EVENT");
  EXPECT_EQ(EventCount(Path, "old %"), 0);
  EXPECT_EQ(Value(Path, "SELECT MIN(MESSAGE_TEXT) FROM EVENT WHERE ID = (SELECT MIN(ID) FROM "
                        "EVENT)"),
            "recent 12");
  EXPECT_EQ(Value(Path, "SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID DESC LIMIT 1"),
            "Vantor has started");
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
}

// Idle connections take every descriptor the agent may have: its pings go on over the
// sockets it keeps, so no cycle is lost and no down period stored. A soft limit below
// the hard one is raised at start.
TEST(AgentRecovery, DescriptorsTakenByIdleConnectionsAreNoOutage) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer checks a virtual call's target through a pipe of its own; without a
  // free descriptor the check fails, and a failed check ends the program.
  GTEST_SKIP() << "a sanitizer build cannot run out of descriptors; run in a Release build";
#endif
  struct TCase {
    const char *Limit;
    std::string SoftAtRun;
    bool Exhausted;
  } Cases[] = {{"--nofile=32:32", "32", true}, {"--nofile=32:4096", "4096", false}};
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Limit);
    TTempDir Data("vtr-data");
    PrepareDatabase(Data.Path());
    TAgentOptions Options;
    Options.DataDir = Data.Path();
    Options.Wrapper = {"/usr/bin/prlimit", C.Limit, "--"};
    TAgentProcess Agent(Options);
    Agent.Start();
    const std::string Path = Agent.DatabasePath();
    ASSERT_TRUE(WaitFor([&] { return StoredCycles(Path) >= 1; }, 10s)) << Agent.Stderr();
    EXPECT_EQ(SoftFileLimit(Agent.Pid()), C.SoftAtRun);

    std::vector<std::unique_ptr<TIdleConnection>> Idle;
    for (int I = 0; I < 20; ++I)
      Idle.push_back(std::make_unique<TIdleConnection>(Agent.Port()));
    if (C.Exhausted) {
      EXPECT_TRUE(WaitFor([&] { return Descriptors(Agent.Pid()) >= 32; }, 5s))
          << Descriptors(Agent.Pid()) << " descriptors open";
    }
    const int Before = StoredCycles(Path);
    EXPECT_TRUE(WaitFor([&] { return StoredCycles(Path) >= Before + 4; }, 20s))
        << "cycles go on with every descriptor taken: " << Agent.Stderr();
    EXPECT_EQ(Value(Path, "SELECT TOTAL(LOST_COUNT) FROM UPTIME"), "0.0");
    EXPECT_EQ(Value(Path, "SELECT COUNT(*) FROM DOWNTIME"), "0");
    EXPECT_EQ(EventCount(Path, "Cannot open a ping socket%"), 0);
    Idle.clear();
    EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
  }
}

namespace {

namespace fs = std::filesystem;

std::vector<std::string> RecoveryFiles(const std::string &Dir) {
  std::vector<std::string> Names;
  for (const auto &Entry : fs::directory_iterator(Dir))
    if (Entry.path().filename().string().rfind("Vantor.DB.recovery-", 0) == 0)
      Names.push_back(Entry.path().filename().string());
  return Names;
}

// A database of its own, made beside the agent's and moved over it, as a restored
// backup would be.
void ReplaceDatabase(const std::string &Dir) {
  const std::string Other = Dir + "/replacement.db";
  std::string Output;
  ASSERT_EQ(RunProgram({"sqlite3", Other,
                        "CREATE TABLE CONFIG (\r\nPARAM_NAME TEXT NOT NULL PRIMARY KEY,\r\n"
                        "PARAM_VALUE VARIANT)\r\n;"
                        "INSERT INTO CONFIG VALUES ('restored', 1)"},
                       &Output),
            0)
      << Output;
  fs::rename(Other, Dir + "/Vantor.DB");
}

} // namespace

TEST(AgentRecovery, ADatabaseLostWhileRunningIsSavedAndReadBackAtTheNextStart) {
  const struct {
    const char *Name;
    std::function<void(const std::string &Dir)> Lose;
    std::function<std::string(const std::string &Dir)> Reason;
  } Cases[] = {
      {"folder removed", [](const std::string &Dir) { fs::remove_all(Dir); },
       [](const std::string &Dir) {
         return "The data folder " + Dir + " was removed while the agent ran";
       }},
      {"database replaced", ReplaceDatabase,
       [](const std::string &Dir) {
         return "The database file " + Dir +
                "/Vantor.DB was replaced by another file while the "
                "agent ran";
       }},
  };
  for (const auto &Case : Cases) {
    TTempDir Parent("vtr-data");
    const std::string Dir = fs::canonical(Parent.Path()).string() + "/data";
    fs::create_directories(Dir);
    const std::string Fatal = Case.Reason(Dir) + "; the agent saves what it holds and restarts";
    int Before = 0;
    {
      // The check comes every 1.2 s here (once a minute unscaled).
      auto Agent = StartCycling(Dir, "VTR_TEST_TIME_SCALE=0.02");
      ASSERT_TRUE(WaitFor([&] { return StoredCycles(Agent->DatabasePath()) >= 2; }, 10s))
          << Case.Name << Agent->Stderr();
      Before = StoredCycles(Agent->DatabasePath());
      Case.Lose(Dir);
      // Hang guard only.
      EXPECT_EQ(Agent->WaitForExit(30s), 1) << Case.Name << Agent->Stderr();
      const std::string Errors = Agent->Stderr();
      EXPECT_EQ(Occurrences(Errors, Fatal), 1u) << Case.Name << Errors;
      EXPECT_NE(
          Errors.find("What the lost database held is saved in " + Dir + "/Vantor.DB.recovery-"),
          std::string::npos)
          << Case.Name << Errors;
      EXPECT_EQ(Errors.find("Vantor has stopped"), std::string::npos) << Case.Name;
    }
    ASSERT_EQ(RecoveryFiles(Dir).size(), 1u) << Case.Name;
    const std::string Saved = Dir + "/" + RecoveryFiles(Dir)[0];
    TAgentOptions Options;
    Options.DataDir = Dir;
    Options.Environment = {ScaleEnv};
    TAgentProcess Agent(Options);
    Agent.Start();
    const std::string Path = Agent.DatabasePath();
    // The journal of the lost file came back with its last words.
    EXPECT_TRUE(Agent.WaitForEvent(Fatal)) << Case.Name << Agent.Stderr();
    EXPECT_TRUE(Agent.WaitForEvent("Internal error: service will be restarted")) << Case.Name;
    // Written by the first tick.
    EXPECT_TRUE(WaitFor(
        [&] {
          return EventCount(Path, "Read back % rows from " + Saved +
                                      ", which the agent wrote when its database was lost") == 1;
        },
        10s))
        << Case.Name;
    EXPECT_GE(StoredCycles(Path), Before) << Case.Name;
    EXPECT_TRUE(RecoveryFiles(Dir).empty()) << Case.Name;
    if (std::string(Case.Name) == "database replaced") {
      EXPECT_EQ(Value(Path, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'restored'"), "1");
    }
    EXPECT_EQ(Agent.Stop(), 0) << Case.Name << Agent.Stderr();
  }
}

TEST(AgentRecovery, AMalformedDatabaseIsMovedAsideOnceAndANewOneWorks) {
  TTempDir Parent("vtr-data");
  const std::string Dir = fs::canonical(Parent.Path()).string();
  const std::string Garbage(8192, 'x');
  Parent.WriteFile("Vantor.DB", Garbage);
  Parent.WriteFile("Vantor.DB-wal", "");
  TAgentOptions Options;
  Options.DataDir = Dir;
  TAgentProcess Agent(Options);
  Agent.Start();
  const std::string Moved = Dir + "/Vantor.DB.corrupt-";
  const std::string Text = "The database " + Dir +
                           "/Vantor.DB cannot be read (Unknown DB error (26): file is not a "
                           "database); it was moved to " +
                           Moved;
  EXPECT_NE(Agent.Stderr().find(Text), std::string::npos) << Agent.Stderr();
  EXPECT_TRUE(Agent.WaitForEvent("Vantor has started")) << Agent.Stderr();
  EXPECT_EQ(EventCount(Agent.DatabasePath(), Text + "% and a new one started"), 1);
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
  // The second start finds a sound database: nothing more is moved.
  Agent.Start();
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
  std::vector<std::string> Aside;
  for (const auto &Entry : fs::directory_iterator(Dir))
    if (Entry.path().string().rfind(Moved, 0) == 0)
      Aside.push_back(Entry.path().string());
  std::sort(Aside.begin(), Aside.end());
  ASSERT_EQ(Aside.size(), 2u);
  EXPECT_EQ(Aside[1], Aside[0] + "-wal");
  std::ifstream File(Aside[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(File), {}), Garbage);
}
