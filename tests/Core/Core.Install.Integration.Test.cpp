// Registration and setup modes against a stand-in systemctl (no systemd runs on
// the build machines) with the unit written into a temporary folder.
#include "Core.Install.h"
#include "TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// A file that does not exist reads as an empty string, so Calls() is also empty when systemctl was
// never run.
std::string ReadFile(const fs::path &Path) {
  std::ifstream File(Path);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

struct TRun {
  int ExitCode;
  std::string Out, Err;
};

class InstallTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // folders.
    FRoot = fs::temp_directory_path() /
            ("vtr-install-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FRoot);
    fs::create_directories(FRoot / "bin");
    fs::create_directories(FRoot / "state");
    fs::create_directories(FRoot / "agent dir");
    fs::copy_file(fs::path(VTR_SOURCE_DIR) / "tests/Support/systemctl-standin",
                  FRoot / "bin/systemctl");
    // A copy of the agent in a folder whose name has a space.
    FAgent = FRoot / "agent dir" / "vtragent";
    fs::copy_file(VTRAGENT_PATH, FAgent);
    FOldPath = std::getenv("PATH");
    ::setenv("PATH", ((FRoot / "bin").string() + ":" + FOldPath).c_str(), 1);
    ::setenv("VTR_UNIT_DIR", (FRoot / "units").c_str(), 1);
    ::setenv("VTR_STANDIN_LOG", (FRoot / "calls.log").c_str(), 1);
    ::setenv("VTR_STANDIN_STATE", (FRoot / "state").c_str(), 1);
    ::unsetenv("VTR_STANDIN_STUCK");
  }

  void TearDown() override {
    ::setenv("PATH", FOldPath.c_str(), 1);
    fs::remove_all(FRoot);
  }

  // Runs FAgent through the shell. The path is quoted because its folder name has a space;
  // Arguments is not, so "/INSTALL /SILENT" arrives as two arguments. The agent inherits the
  // variables set in SetUp and so works on the temporary folders.
  TRun Agent(const std::string &Arguments) {
    std::string Command = "'" + FAgent.string() + "' " + Arguments + " >'" +
                          (FRoot / "out").string() + "' 2>'" + (FRoot / "err").string() + "'";
    int Status = std::system(Command.c_str());
    // The raw status from system also encodes how the child ended; on Linux an exit code of 1
    // comes back as 256, which WEXITSTATUS turns into 1 again.
    return {WEXITSTATUS(Status), ReadFile(FRoot / "out"), ReadFile(FRoot / "err")};
  }

  std::string Calls() { return ReadFile(FRoot / "calls.log"); }
  fs::path UnitFile() { return FRoot / "units/VTRService.service"; }

  fs::path FRoot, FAgent;
  std::string FOldPath;
};

} // namespace

TEST_F(InstallTest, InstallWritesQuotedUnitAndEnablesIt) {
  TRun Run = Agent("-install");
  EXPECT_EQ(Run.ExitCode, 0) << Run.Err;
  EXPECT_EQ(Run.Out, "Service installed successfully\n");
  std::string Unit = ReadFile(UnitFile());
  // The folder "agent dir" has a space, so the path must stand in quotes.
  EXPECT_NE(Unit.find("ExecStart=\"" + FAgent.string() + "\"\n"), std::string::npos) << Unit;
  EXPECT_NE(Unit.find("Description=Monitors quality of Internet connection.\n"), std::string::npos);
  EXPECT_NE(Unit.find("WantedBy=multi-user.target"), std::string::npos);
  EXPECT_NE(Unit.find("\nLimitNOFILE=65536\n"), std::string::npos) << Unit;
  // The whole log is compared, so an extra call such as a start would fail here too.
  EXPECT_EQ(Calls(), "daemon-reload\nenable VTRService.service\n");

  // The same option with a slash and in upper case. /SILENT keeps standard output empty, yet the
  // error still goes to standard error.
  TRun Again = Agent("/INSTALL /SILENT");
  EXPECT_EQ(Again.ExitCode, 1);
  EXPECT_EQ(Again.Out, "");
  EXPECT_EQ(Again.Err, "Service \"Vantoring\" failed to install with error: \"The specified "
                       "service already exists.\"\n");
}

TEST_F(InstallTest, UnitFilePassesSystemdVerify) {
  ASSERT_EQ(Agent("/install /silent").ExitCode, 0);
  if (std::system("command -v systemd-analyze >/dev/null") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  std::string Command = "systemd-analyze verify '" + UnitFile().string() + "' 2>&1";
  FILE *Pipe = ::popen(Command.c_str(), "r");
  std::string Output;
  char Buffer[512];
  // Reads until the command closes its output; pclose then waits for it to exit.
  while (size_t Got = std::fread(Buffer, 1, sizeof Buffer, Pipe))
    Output.append(Buffer, Got);
  int Status = ::pclose(Pipe);
  // Without a running systemd, verify still parses the unit; only lines about our
  // unit file count.
  EXPECT_EQ(Output.find("VTRService.service:"), std::string::npos) << Output;
  (void)Status;
}

TEST_F(InstallTest, UninstallRemovesUnitOrReportsMissingService) {
  TRun Missing = Agent("/UNINSTALL");
  EXPECT_EQ(Missing.ExitCode, 1);
  EXPECT_EQ(Missing.Err, "Service \"Vantoring\" failed to uninstall with error: \"The specified "
                         "service does not exist as an installed service.\"\n");

  ASSERT_EQ(Agent("/INSTALL /SILENT").ExitCode, 0);
  TRun Removed = Agent("-Uninstall");
  EXPECT_EQ(Removed.ExitCode, 0) << Removed.Err;
  EXPECT_EQ(Removed.Out, "Service uninstalled successfully\n");
  EXPECT_FALSE(fs::exists(UnitFile()));
  // Searching for both lines as one string also checks that the reload comes directly after the
  // disable.
  EXPECT_NE(Calls().find("disable VTRService.service\ndaemon-reload\n"), std::string::npos);
}

TEST_F(InstallTest, SinstallTwiceInstallsOnceAndRefusesARunningService) {
  TRun First = Agent("-SINSTALL");
  EXPECT_EQ(First.ExitCode, 0) << First.Err;
  EXPECT_EQ(First.Out, ""); // the child ran with /SILENT
  EXPECT_TRUE(fs::exists(FRoot / "state/active"));
  EXPECT_NE(Calls().find("enable VTRService.service\n"), std::string::npos);
  EXPECT_NE(Calls().find("start --no-block VTRService.service\n"), std::string::npos);

  // The log grows from run to run; without it, the check below sees only what the second run
  // called.
  fs::remove(FRoot / "calls.log");
  TRun Second = Agent("/sinstall");
  EXPECT_EQ(Second.ExitCode, 1);
  EXPECT_EQ(Second.Err, "An instance of the service is already running.\n");
  EXPECT_EQ(Calls().find("daemon-reload"), std::string::npos) << Calls();
}

TEST_F(InstallTest, SuninstallStopsThenRemoves) {
  TRun Nothing = Agent("/suninstall");
  EXPECT_EQ(Nothing.ExitCode, 0);
  EXPECT_EQ(Nothing.Out + Nothing.Err, "");
  // With nothing installed, /suninstall asks once and ends quietly with 0, whereas /UNINSTALL
  // reports an error and exits with 1.
  EXPECT_EQ(Calls(), "is-enabled VTRService.service\n");

  ASSERT_EQ(Agent("/sinstall").ExitCode, 0);
  TRun Removed = Agent("-suninstall");
  EXPECT_EQ(Removed.ExitCode, 0) << Removed.Err;
  EXPECT_FALSE(fs::exists(FRoot / "state/active"));
  EXPECT_FALSE(fs::exists(UnitFile()));
  std::string Log = Calls();
  // If stop were never called, find would give npos, the largest value, and the comparison would
  // fail as well.
  EXPECT_LT(Log.find("stop --no-block"), Log.find("disable"));
}

TEST_F(InstallTest, StartThatNeverRunsGivesUpAfterSixtyPolls) {
  ASSERT_EQ(Agent("/INSTALL /SILENT").ExitCode, 0);
  ::setenv("VTR_STANDIN_STUCK", "1", 1);
  // Used in this process and not through Agent(), because only then can the test replace Sleep.
  // The replacement returns at once, so 60 waits of 1000 ms, a minute in real use, take no time
  // here.
  TSetupManager Manager;
  int Sleeps = 0;
  Manager.Sleep = [&Sleeps](std::chrono::milliseconds Time) {
    EXPECT_EQ(Time.count(), 1000);
    ++Sleeps;
  };
  EXPECT_THROW(Manager.StartAndWait(), ESetupError);
  EXPECT_EQ(Sleeps, 60);
}

// Quotes appear only where the path has a space. A percent sign is doubled because systemd expands
// % sequences in unit files.
TEST(InstallUnit, ExecStartQuoting) {
  struct {
    const char *Path, *Expected;
  } Cases[] = {
      {"/usr/bin/vtragent", "/usr/bin/vtragent"},
      {"/opt/my agent/vtragent", "\"/opt/my agent/vtragent\""},
      {"/opt/100%/vtragent", "/opt/100%%/vtragent"},
  };
  for (const auto &Case : Cases)
    EXPECT_EQ(QuoteExecStart(Case.Path), Case.Expected) << Case.Path;
}

namespace {

// The inodes of the sockets process Pid holds open.
std::set<std::string> SocketInodes(pid_t Pid) {
  std::set<std::string> Result;
  for (const auto &Entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd")) {
    // A descriptor can be closed between the listing and this call; the error code lets the loop
    // skip it instead of throwing.
    std::error_code Error;
    const std::string Target = std::filesystem::read_symlink(Entry.path(), Error).string();
    // The link of a socket reads like "socket:[12345]". Of its 14 characters, substr skips the
    // first 8 and keeps 14 - 9 = 5, which leaves 12345.
    if (!Error && Target.rfind("socket:[", 0) == 0)
      Result.insert(Target.substr(8, Target.size() - 9));
  }
  return Result;
}

// Local addresses (hex, as the kernel prints them) of the agent's sockets bound to its
// port. Another program's socket can have the same port number (tests run in parallel:
// a client's socket of another family or protocol, a port picked at random).
std::vector<std::string> BoundAddresses(const char *Table, const TAgentProcess &Agent,
                                        bool ListeningOnly) {
  const std::set<std::string> Own = SocketInodes(Agent.Pid());
  std::ifstream File(std::string("/proc/net/") + Table);
  std::string Line;
  // The first line holds the column headings.
  std::getline(File, Line);
  char PortHex[8];
  // The kernel prints ports as four upper-case hex digits: 8080 becomes 1F90.
  std::snprintf(PortHex, sizeof PortHex, "%04X", Agent.Port());
  std::vector<std::string> Result;
  while (std::getline(File, Line)) {
    std::istringstream Fields(Line);
    std::string Slot, Local, Remote, State, Queues, Timer, Retransmits, Uid, Timeout, Inode;
    Fields >> Slot >> Local >> Remote >> State >> Queues >> Timer >> Retransmits >> Uid >>
        Timeout >> Inode;
    auto Colon = Local.find(':');
    // State 0A is a listening TCP socket. UDP has no such state, so callers pass false for the UDP
    // tables. An IPv6 address is printed as 32 digits without colons, so the first colon always
    // stands before the port.
    if (Local.substr(Colon + 1) == PortHex && (!ListeningOnly || State == "0A") && Own.count(Inode))
      Result.push_back(Local.substr(0, Colon));
  }
  return Result;
}

} // namespace

TEST(LocalOnly, OneBindsBothListenersToLoopbackOnly) {
  TAgentOptions Options;
  Options.LocalOnly = true;
  TAgentProcess Agent(Options);
  Agent.Start();
  EXPECT_EQ(BoundAddresses("tcp", Agent, true), std::vector<std::string>{"0100007F"});
  EXPECT_TRUE(BoundAddresses("tcp6", Agent, true).empty());
  EXPECT_EQ(BoundAddresses("udp", Agent, false), std::vector<std::string>{"0100007F"});
  EXPECT_TRUE(BoundAddresses("udp6", Agent, false).empty());
}

TEST(LocalOnly, ZeroListensOnEveryAddress) {
  TAgentOptions Options;
  Options.LocalOnly = false;
  TAgentProcess Agent(Options);
  Agent.Start();
  // Dual stack: one IPv6 socket on "::" that also takes IPv4.
  EXPECT_EQ(BoundAddresses("tcp6", Agent, true),
            std::vector<std::string>{"00000000000000000000000000000000"});
  EXPECT_EQ(BoundAddresses("udp", Agent, false), std::vector<std::string>{"00000000"});
}

TEST(LocalOnly, ValueThatIsNotANumberFailsTheStart) {
  TTempDir Dir;
  std::string Config = Dir.WriteFile("agent.toml", "[Parameters]\nLocalOnly = \"yes\"\n");
  std::string Output;
  int Status = RunProgram({VTRAGENT_PATH, "--config", Config, "--data-dir", Dir.Path()}, &Output);
  EXPECT_EQ(Status, 1);
  EXPECT_NE(Output.find("Unexpected startup error occurred. Error message: "), std::string::npos)
      << Output;
  EXPECT_NE(Output.find("LocalOnly must be true, false, 1 or 0"), std::string::npos) << Output;
}

// "/homework" shows that a folder must match as a whole name and not as a prefix, and
// "/usr/../home/ann" that the path is resolved before it is compared.
TEST(InstallUnit, ExecutableInsideAHomeFolderIsRefused) {
  struct {
    const char *Path;
    bool Refused;
  } Cases[] = {
      {"/usr/bin/vtragent", false},
      {"/opt/vantor/vtragent", false},
      {"/homework/vtragent", false},
      {"/home/ann/build/vtragent", true},
      {"/root/vtragent", true},
      {"/run/user/1000/vtragent", true},
      {"/usr/../home/ann/vtragent", true},
  };
  for (const auto &Case : Cases) {
    try {
      CheckServiceExecutable(Case.Path);
      // Reached only if the check did not throw, so the case must be one that is allowed; the
      // handler below covers the opposite.
      EXPECT_FALSE(Case.Refused) << Case.Path;
    } catch (const ESetupError &E) {
      EXPECT_TRUE(Case.Refused) << Case.Path;
      EXPECT_NE(std::string(E.what()).find("is inside a home folder"), std::string::npos)
          << E.what();
    }
  }
}

TEST_F(InstallTest, InstallFromAHomeFolderWritesNoUnit) {
  const fs::path Home = fs::path("/home") / ("vtr-install-" + std::to_string(::getpid()));
  std::error_code Error;
  // The error code form does not throw, so a user without rights in /home gets a skipped test and
  // not a failure.
  fs::create_directories(Home, Error);
  if (Error)
    GTEST_SKIP() << "cannot create a folder in /home: " << Error.message();
  fs::copy_file(FAgent, Home / "vtragent");
  // Agent() runs whatever FAgent names, so from here on it starts the copy in /home.
  FAgent = Home / "vtragent";
  TRun Run = Agent("/INSTALL /SILENT");
  // This folder lies outside FRoot, where TearDown does not reach, so it is removed before any
  // check.
  fs::remove_all(Home);
  EXPECT_EQ(Run.ExitCode, 1);
  EXPECT_NE(Run.Err.find(Home.string() + "/vtragent is inside a home folder (/home), which the "
                                         "service cannot see (ProtectHome=yes)"),
            std::string::npos)
      << Run.Err;
  EXPECT_FALSE(fs::exists(UnitFile()));
}

// systemd's own rating of the unit's sandbox: 2.0 or lower is "OK".
TEST(InstallUnit, SecurityExposureIsAtMostTwo) {
  if (std::system("systemd-analyze --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  TTempDir Dir("vtr-unit");
  std::string Unit = Dir.WriteFile("VTRService.service", BuildUnitFile("/usr/bin/vtragent"));
  std::string Output = Dir.File("analyze.txt");
  std::system(
      ("systemd-analyze security --offline=yes '" + Unit + "' >'" + Output + "' 2>&1").c_str());
  std::string Text = ReadFile(Output);
  auto At = Text.find("Overall exposure level for VTRService.service: ");
  // A systemd-analyze that does not know the option complains about "offline" and gives no rating,
  // which skips the test. Any other output without a rating fails below.
  if (At == std::string::npos && Text.find("offline") != std::string::npos)
    GTEST_SKIP() << "this systemd-analyze cannot rate a unit file: " << Text;
  ASSERT_NE(At, std::string::npos) << Text;
  // 47 is the length of the text searched for above, so the substring starts at the number; stod
  // stops at the first character that is not part of it.
  double Exposure = std::stod(Text.substr(At + 47));
  EXPECT_LE(Exposure, 2.0) << Text;
}
