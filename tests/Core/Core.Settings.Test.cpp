#include "Core.DB.h"
#include "Core.Settings.h"
#include "Core.Types.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A measuring worker stand-in that, like the uptime monitor, takes the Settings lock
// once per cycle to read its interval.
class TLockingWorker : public TWaitableThread {
public:
  static inline std::atomic<int> Alive{0};
  TLockingWorker() : TWaitableThread(false) {
    ++Alive;
    Start();
  }
  ~TLockingWorker() override {
    StopAndWait();
    --Alive;
  }
  std::atomic<int> FCycles{0};

protected:
  void ProtectedExecute() override {
    while (!Terminated()) {
      {
        TLockGuard<TSettings> Guard(*Settings);
        (void)Settings->PingInterval();
      }
      ++FCycles;
      if (FShutdown.WaitFor(1ms) == TWaitResult::wrSignaled)
        return;
    }
  }
};

TLockingWorker *Worker = nullptr;

class SettingsStore : public ::testing::Test {
protected:
  void SetUp() override {
    Database = new TDatabase(FDir.Path());
    Settings = new TSettings();
  }
  void TearDown() override {
    FreeAndNil(Worker);
    FreeAndNil(Settings);
    FreeAndNil(Database);
  }
  std::string Stored(const std::string &Key, const std::string &Column = "PARAM_VALUE") {
    return TSQLiteReader(FDir.File("Vantor.DB"))
        .Value("SELECT " + Column + " FROM CONFIG WHERE PARAM_NAME = '" + Key + "'");
  }
  void Save() {
    TLockGuard<TSettings> Guard(*Settings);
    Settings->SaveCommonParams();
  }
  TTempDir FDir;
};

} // namespace

TEST_F(SettingsStore, NewDatabaseYieldsDefaultsAndValuesRoundTrip) {
  Settings->LoadCommonParams();
  EXPECT_EQ(Settings->Password(), "");
  EXPECT_TRUE(Settings->SpeedEnabled());
  EXPECT_EQ(Settings->SpeedInterval(), 30);
  EXPECT_TRUE(Settings->UptimeEnabled());
  EXPECT_EQ(Settings->PingInterval(), 10);
  EXPECT_TRUE(Settings->CheckPassword(""));
  EXPECT_FALSE(Settings->CheckPassword("x"));

  Settings->SetSpeedEnabled(false);
  Settings->SetSpeedInterval(45);
  Settings->SetUptimeEnabled(false);
  Settings->SetPingInterval(25);
  Save();
  EXPECT_EQ(Stored("access.password", "typeof(PARAM_VALUE)"), "null");
  EXPECT_EQ(Stored("speed.enabled"), "0");

  TSettings Loaded;
  Loaded.LoadCommonParams();
  EXPECT_FALSE(Loaded.SpeedEnabled());
  EXPECT_EQ(Loaded.SpeedInterval(), 45);
  EXPECT_FALSE(Loaded.UptimeEnabled());
  EXPECT_EQ(Loaded.PingInterval(), 25);
  EXPECT_EQ(Loaded.Password(), "");
}

TEST_F(SettingsStore, PasswordIsStoredAsASaltedHashAndChecked) {
  Settings->LoadCommonParams();
  Settings->SetPassword("s3cret ü");
  Save();
  std::string Hash = Stored("access.password");
  EXPECT_TRUE(TSettings::IsPasswordHash(Hash)) << Hash;
  EXPECT_EQ(Hash.find("s3cret"), std::string::npos);

  TSettings Loaded;
  Loaded.LoadCommonParams();
  EXPECT_TRUE(Loaded.CheckPassword("s3cret ü"));
  EXPECT_TRUE(Loaded.CheckPassword("s3cret ü")); // from the record of verified logins
  EXPECT_FALSE(Loaded.CheckPassword("S3cret ü"));
  EXPECT_FALSE(Loaded.CheckPassword(""));

  // A new password drops what was verified before.
  Loaded.SetPassword("other");
  EXPECT_FALSE(Loaded.CheckPassword("s3cret ü"));
  EXPECT_TRUE(Loaded.CheckPassword("other"));
  Loaded.SetPassword("");
  EXPECT_TRUE(Loaded.CheckPassword(""));
  EXPECT_FALSE(Loaded.CheckPassword("other"));

  // Two saves of one password use different salts.
  Settings->SetPassword("s3cret ü");
  Save();
  EXPECT_NE(Stored("access.password"), Hash);
}

TEST_F(SettingsStore, PasswordInTheClearFromAnOlderDatabaseLogsInAndIsHashedAtTheNextSave) {
  {
    TLockGuard<TSQLiteDBEx> Lock(*Database);
    Database->ExecSQL("INSERT INTO CONFIG VALUES ('access.password', 'legacy')");
  }
  Settings->LoadCommonParams();
  EXPECT_TRUE(Settings->CheckPassword("legacy"));
  EXPECT_FALSE(Settings->CheckPassword("legacy "));
  Save();
  EXPECT_TRUE(TSettings::IsPasswordHash(Stored("access.password")));
  EXPECT_TRUE(Settings->CheckPassword("legacy"));
}

TEST_F(SettingsStore, StoredTypesAndNullsFollowTheKeys) {
  {
    TLockGuard<TSQLiteDBEx> Lock(*Database);
    Database->ExecSQL("INSERT INTO CONFIG VALUES ('speed.enabled', 0);"
                      "INSERT INTO CONFIG VALUES ('speed.interval', NULL);"
                      "INSERT INTO CONFIG VALUES ('json.alert', '[]')");
  }
  Settings->LoadCommonParams();
  EXPECT_FALSE(Settings->SpeedEnabled());
  EXPECT_EQ(Settings->SpeedInterval(), 30);
  Save();
  EXPECT_EQ(Stored("speed.interval", "typeof(PARAM_VALUE)"), "integer");
  EXPECT_EQ(Stored("json.alert"), "[]");
}

TEST_F(SettingsStore, SwitchingAWorkerOffUnderTheLockDoesNotDeadlock) {
  auto Factory = [] { return new TLockingWorker(); };
  Settings->ApplyWorker(Worker, true, Factory);
  ASSERT_NE(Worker, nullptr);
  while (Worker->FCycles < 3)
    std::this_thread::sleep_for(1ms);
  TLockingWorker *First = Worker;

  // Unchanged values leave the running worker alone.
  Settings->ApplyWorker(Worker, true, Factory);
  EXPECT_EQ(Worker, First);

  // As the settings command does it: lock, switch off, unlock. The worker is waiting
  // for the lock meanwhile; it is joined only after the lock is released.
  Settings->Lock();
  std::this_thread::sleep_for(5ms);
  Settings->ApplyWorker(Worker, false, Factory);
  EXPECT_EQ(Worker, nullptr);
  EXPECT_EQ(TLockingWorker::Alive, 1);
  Settings->Unlock();
  EXPECT_EQ(TLockingWorker::Alive, 0); // stopped before the command answers

  Settings->ApplyWorker(Worker, true, Factory);
  EXPECT_NE(Worker, nullptr);
  EXPECT_EQ(TLockingWorker::Alive, 1);
}
