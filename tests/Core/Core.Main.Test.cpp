#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Core.Settings.h"
#include "TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

class MainObject : public ::testing::Test {
protected:
  void SetUp() override { Config = LoopbackAgentConfig(FDir.File("data")); }
  // Without the speed test's failures: its server is a closed loopback port, and when
  // its first run ends depends on the machine.
  std::vector<std::vector<std::string>> Events() {
    return TSQLiteReader(FDir.File("data/Vantor.DB"))
        .Rows("SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT WHERE MESSAGE_TEXT NOT LIKE "
              "'Speed test failed:%' ORDER BY ID");
  }
  void ExpectGlobalsFreed() { EXPECT_EQ(Logger, nullptr); }
  TTempDir FDir;
  TAgentConfig Config;
};

} // namespace

TEST(MainTick, SpeedTestsStartAtMultiplesOfTheIntervalInTicks) {
  struct TCase {
    int Tick, Interval;
    bool Due;
  } Cases[] = {{0, 30, true},    {1, 30, false},      {1799, 30, false},    {1800, 30, true},
               {3600, 30, true}, {60, 1, true},       {61, 1, false},       {0, 0, false},
               {120, -5, false}, {0, 35791395, true}, {60, 35791395, false}};
  for (const TCase &C : Cases)
    EXPECT_EQ(TMainClass::SpeedTestDue(C.Tick, C.Interval), C.Due)
        << "tick " << C.Tick << ", interval " << C.Interval;
}

TEST_F(MainObject, StartsTicksAndStopsInOrder) {
  auto Main = std::make_unique<TMainClass>(Config, 10ms);
  ASSERT_NE(Logger, nullptr);
  while (Main->TickCount() < 2)
    std::this_thread::sleep_for(1ms);
  // The first tick flushed the start entry.
  auto Rows = Events();
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0], (std::vector<std::string>{"Vantor has started", "2"}));

  // An interval below one minute from the settings command schedules no test and does
  // not stop the tick.
  {
    TLockGuard<TSettings> Guard(Main->Settings());
    Main->Settings().SetSpeedInterval(0);
  }
  int Before = Main->TickCount();
  while (Main->TickCount() < Before + 2)
    std::this_thread::sleep_for(1ms);

  Main.reset();
  ExpectGlobalsFreed();
  Rows = Events();
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_EQ(Rows[1], (std::vector<std::string>{"Vantor has stopped", "2"}));
}

TEST_F(MainObject, StartFailureReleasesWhatWasCreatedAndWritesNoJournalRow) {
  // CONFIG in a form the settings cannot read: the failure comes after database and logger.
  std::filesystem::create_directories(FDir.File("data"));
  ASSERT_EQ(RunProgram({"sqlite3", FDir.File("data/Vantor.DB"), "CREATE TABLE CONFIG (X)"}), 0);
  // Private, as the agent makes it: a looser mode would be tightened with a journal row.
  ASSERT_EQ(::chmod(FDir.File("data/Vantor.DB").c_str(), 0600), 0);
  EXPECT_EQ(ErrorOf([this] { TMainClass Main(Config, 10ms); }),
            "SQL error or missing database: no such column: PARAM_VALUE");
  ExpectGlobalsFreed();
  EXPECT_TRUE(Events().empty());

  Config.DataDir = FDir.WriteFile("file", "") + "/sub";
  EXPECT_EQ(ErrorOf([this] { TMainClass Main(Config, 10ms); }),
            "Unable to open the database file: unable to open database file");
  ExpectGlobalsFreed();
}
