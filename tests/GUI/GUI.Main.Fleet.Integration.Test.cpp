// The main window with many devices under a low open-files limit: the devices share the
// console's connections, so start-up neither runs out of descriptors nor gives up.
#include "GUI.Main.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

namespace {

// The soft limit for the test's duration; the hard one stays.
class TOpenFilesLimit {
public:
  explicit TOpenFilesLimit(rlim_t Soft) {
    ::getrlimit(RLIMIT_NOFILE, &FOld);
    rlimit Low = FOld;
    Low.rlim_cur = Soft;
    ::setrlimit(RLIMIT_NOFILE, &Low);
  }
  ~TOpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &FOld); }
  TOpenFilesLimit(const TOpenFilesLimit &) = delete;
  TOpenFilesLimit &operator=(const TOpenFilesLimit &) = delete;

private:
  rlimit FOld{};
};

int OpenFiles() {
  int Count = 0;
  for ([[maybe_unused]] const auto &Entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++Count;
  return Count;
}

} // namespace

TEST(MainWindowFleet, ConnectsEveryDeviceUnderAnOpenFilesLimitBelowSixPerDevice) {
  constexpr int Devices = 150;
  constexpr rlim_t Limit = 256;
  TAgentOptions Options;
  // Every device of the test comes from this one address.
  Options.ExtraToml = "[limits]\nconnections_per_address = 400\n";
  TAgentProcess First(Options), Second(Options);
  First.Start();
  Second.Start();
  // Before the first connection: the console sizes its connection cache by the limit.
  TOpenFilesLimit Low(Limit);
  QTemporaryDir Dir;
  TConsoleOptions Console = TestConsoleOptions(QDir(Dir.path()).filePath("Vantor.conf"));
  TfmVantor Window(Console);
  for (int Index = 0; Index < Devices; ++Index) {
    const TAgentProcess &Agent = Index % 2 ? Second : First;
    Window.AddDevice("127.0.0.1:" + std::to_string(Agent.Port()), "", "");
  }
  Window.tmMainTimer(); // connects every device and polls them
  int MostOpen = 0;
  const bool AllReady = QTest::qWaitFor(
      [&] {
        MostOpen = std::max(MostOpen, OpenFiles());
        return Window.ReadyDevices(dsReady).size() == Devices;
      },
      8000);
  EXPECT_TRUE(AllReady) << Window.ReadyDevices(dsReady).size() << " of " << Devices
                        << " ready; first other: "
                        << (Window.ReadyDevices(dsNotConnected).empty()
                                ? std::string("none")
                                : Window.ReadyDevices(dsNotConnected)[0]->Device()->ToString());
  EXPECT_LT(MostOpen, static_cast<int>(Limit));
}
