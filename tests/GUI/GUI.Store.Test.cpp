// The console's settings file and keyring fallback, read back by a second store as the
// next start of the console would.
#include "GUI.Store.h"
#include "GUI.TreeData.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Each test has a temporary directory of its own, removed together with the fixture, so no
// settings file carries over from one test to the next.
class ConsoleStoreTest : public ::testing::Test {
protected:
  QString Path() const { return FDir.filePath("Vantor.ini"); }
  // Masks the file type out of st_mode and leaves the permission bits. If stat fails, the
  // expectation reports it and the zeroed Info makes the result 0.
  unsigned Mode() const {
    struct stat Info {};
    EXPECT_EQ(stat(Path().toLocal8Bit().constData(), &Info), 0);
    return Info.st_mode & 0777;
  }
  QTemporaryDir FDir;
};

TEST_F(ConsoleStoreTest, DevicesSurviveARestartAndRemovedOnesLeaveNoTrace) {
  const std::vector<TSavedDevice> Devices = {
      {"127.0.0.1:8703", "Office", std::string(100, 'p')}, // Base64 longer than one line
      {"[::1]:8703", "", "s3cr\u00e9t"},
      {"host-three", "Third", ""},
  };
  {
    // The first store lives only in this scope, so the checks below see what reached the disk and
    // nothing it held in memory.
    TConsoleStore Store(Path(), false);
    EXPECT_TRUE(Store.LoadDevices().empty());
    Store.SaveDevices(Devices);
  }
  EXPECT_EQ(Mode(), 0600u);
  QSettings Raw(Path(), QSettings::IniFormat);
  EXPECT_EQ(Raw.value("Auto/Count").toInt(), 3);
  EXPECT_EQ(Raw.value("Auto/Name1").toString(), "[::1]:8703");
  // 100 bytes take at least 136 Base64 characters, so the value is broken into lines, and the CR
  // LF between them has to survive the INI format.
  EXPECT_TRUE(Raw.value("Auto/Pass0").toString().contains("\r\n"));
  QFile File(Path());
  ASSERT_TRUE(File.open(QIODevice::ReadOnly));
  EXPECT_FALSE(File.readAll().contains(QByteArray(100, 'p'))); // never in clear text

  TConsoleStore Store(Path(), false);
  ASSERT_EQ(Store.LoadDevices(), Devices);
  Store.SaveDevices({Devices[1]});
  // Raw was opened before the second save and holds the old values until sync reads the file
  // again.
  Raw.sync();
  EXPECT_EQ(Raw.value("Auto/Count").toInt(), 1);
  // Going from three devices to one must delete the keys of the higher indices. A smaller Count
  // alone would leave the old passwords in the file.
  for (const char *Key : {"Auto/Name1", "Auto/Nick1", "Auto/Pass1", "Auto/Name2", "Auto/Pass2"})
    EXPECT_FALSE(Raw.contains(Key)) << Key;
  EXPECT_EQ(TConsoleStore(Path(), false).LoadDevices(), std::vector<TSavedDevice>{Devices[1]});
}

TEST_F(ConsoleStoreTest, ContractsAreKeptWithTheirDeviceAndAbsentOnesAddNoKeys) {
  TSavedDevice WithContract{"127.0.0.1:8703", "Home", "pw"};
  WithContract.Provider = "Example Fibre";
  // The middle number is the normal speed: 200 here. In "40//20" it is left out, so Up.Normal is
  // empty further down.
  WithContract.ContractDown = "250/200/100";
  WithContract.ContractUp = "40//20";
  const TSavedDevice Without{"host-two", "", ""};
  // The device without a contract comes first, so the contract keys must carry index 1 and index 0
  // must have none.
  TConsoleStore(Path(), false).SaveDevices({Without, WithContract});
  QSettings Raw(Path(), QSettings::IniFormat);
  EXPECT_EQ(Raw.value("Auto/ContractDown1").toString(), "250/200/100");
  for (const char *Key : {"Auto/Provider0", "Auto/ContractDown0", "Auto/ContractUp0"})
    EXPECT_FALSE(Raw.contains(Key)) << Key;

  TConsoleStore Store(Path(), false);
  const std::vector<TSavedDevice> Loaded = Store.LoadDevices();
  ASSERT_EQ(Loaded, (std::vector<TSavedDevice>{Without, WithContract}));
  std::unique_ptr<TNodeDevice> Device = CreateSavedDevice(Loaded[1]);
  EXPECT_EQ(Device->Contract().Down.Normal, 200);
  EXPECT_FALSE(Device->Contract().Up.Normal);
  // Converting the saved record into a live device and back must lose nothing, including the gap
  // in "40//20".
  EXPECT_EQ(SavedDeviceOf(*Device), WithContract);
  Store.SaveDevices({Without});
  Raw.sync();
  for (const char *Key : {"Auto/Provider1", "Auto/ContractDown1", "Auto/ContractUp1"})
    EXPECT_FALSE(Raw.contains(Key)) << Key;
}

TEST_F(ConsoleStoreTest, WindowAndColumnsSurviveARestartAndMissingValuesKeepDefaults) {
  TSavedWindow Defaults;
  Defaults.Width = 960;
  Defaults.Height = 680;
  Defaults.Colors = ColorSchemes()[0].Colors();
  std::vector<TSavedColumn> DefaultColumns = {{true, 100, 0}, {true, 80, 1}, {true, 60, 2}};
  TConsoleStore Store(Path(), false);
  // Nothing has been saved yet, so every value has to come from the defaults passed in.
  TSavedWindow Fresh = Store.LoadWindow(Defaults);
  EXPECT_EQ(Fresh.Width, 960);
  EXPECT_EQ(Fresh.Colors, Defaults.Colors);
  EXPECT_EQ(Store.LoadColumns(DefaultColumns), DefaultColumns);

  TSavedWindow Window = Defaults;
  Window.Left = 40;
  Window.Top = 50;
  Window.Width = 900;
  Window.ColorScheme = 6;
  Window.Colors = ColorSchemes()[6].Colors();
  Store.SaveWindow(Window);
  Window.Width = 300;
  Window.State = 1; // minimised: the bounds stay as they were
  Store.SaveWindow(Window);
  // Each column differs from its default in at least one field, so a silent fallback to the
  // defaults would show.
  std::vector<TSavedColumn> Columns = {{true, 150, 2}, {false, 80, 0}, {true, 60, 1}};
  Store.SaveColumns(Columns);
  EXPECT_EQ(Mode(), 0600u);

  TConsoleStore Next(Path(), false);
  TSavedWindow Read = Next.LoadWindow(Defaults);
  EXPECT_EQ(Read.Left, 40);
  EXPECT_EQ(Read.Width, 900);
  EXPECT_EQ(Read.State, 1);
  EXPECT_EQ(Read.ColorScheme, 6);
  EXPECT_EQ(Read.Colors, ColorSchemes()[6].Colors());
  EXPECT_EQ(Next.LoadColumns(DefaultColumns), Columns);
}

TEST_F(ConsoleStoreTest, WithoutAKeyringPasswordsStayInTheUsersOwnFile) {
  // No session bus: the keyring cannot answer, and the store must neither hang nor lose
  // the password.
  QByteArray Bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  // Has to be set before the store first tries the keyring.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vtr-test-bus");
  {
    TConsoleStore Store(Path(), true);
    Store.SaveDevices({{"127.0.0.1:1", "", "keyring-less"}});
    EXPECT_FALSE(Store.KeyringWorks());
  }
  TConsoleStore Store(Path(), true);
  std::vector<TSavedDevice> Devices = Store.LoadDevices();
  ASSERT_EQ(Devices.size(), 1u);
  EXPECT_EQ(Devices[0].Password, "keyring-less");
  EXPECT_TRUE(QSettings(Path(), QSettings::IniFormat).contains("Auto/Pass0"));
  EXPECT_EQ(Mode(), 0600u);
  // A null value means the variable was not set at all; writing it back as an empty string would
  // change the environment for later tests.
  if (Bus.isNull())
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  else
    qputenv("DBUS_SESSION_BUS_ADDRESS", Bus);
}

TEST_F(ConsoleStoreTest, TheDefaultFileIsTheUsersVantorIni) {
  EXPECT_TRUE(TConsoleStore::DefaultFileName().endsWith("/Quillon/Vantor.ini"))
      << TConsoleStore::DefaultFileName().toStdString();
}

} // namespace
