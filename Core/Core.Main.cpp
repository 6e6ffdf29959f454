#include "Core.Main.h"

#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Settings.h"

#include <cstdio>
#include <exception>

// The mail dispatcher, the alert list and the speed test add their includes here.
#include "Core.Speed.h"

bool LocalOnly = false;

namespace {

// Runs Step and keeps the first exception, so that shutdown goes on after a failure.
template <class TStep> void RunStep(std::exception_ptr &First, TStep Step) {
  try {
    Step();
  } catch (...) {
    if (!First)
      First = std::current_exception();
  }
}

} // namespace

TMainClass::TMainClass(std::chrono::milliseconds TickInterval) {
  try {
    CreateDatabase();
    CreateObjects();
    CreateServers(TickInterval);
  } catch (...) {
    // Release what exists without the "has stopped" entry; the start error is what counts.
    FShutdownDone = true;
    std::exception_ptr Ignored;
    RunStep(Ignored, [this] { FreeServers(); });
    RunStep(Ignored, [this] { FreeObjects(); });
    RunStep(Ignored, [this] { FreeDatabase(); });
    throw;
  }
  Logger->LogInfo("%s has started", ProductName);
}

TMainClass::~TMainClass() {
  try {
    Shutdown();
  } catch (const std::exception &E) {
    std::fprintf(stderr, "%s\n", E.what());
  }
}

void TMainClass::Shutdown() {
  if (FShutdownDone)
    return;
  FShutdownDone = true;
  Logger->LogInfo("%s has stopped", ProductName);
  std::exception_ptr First;
  RunStep(First, [this] { FreeServers(); });
  RunStep(First, [this] { FreeObjects(); });
  RunStep(First, [this] { FreeDatabase(); });
  if (First)
    std::rethrow_exception(First);
}

void TMainClass::CreateDatabase() {
  Database = new TDatabase();
}

void TMainClass::CreateObjects() {
  Logger = new TLogger();
  Settings = new TSettings();
  Settings->LoadCommonParams();
  Settings->ApplyCommonParams();
  // Mail dispatcher: MailDispatcher = new TMailDispatcher();
  // Alert list: AlertList->Load... from the database.
}

void TMainClass::CreateServers(std::chrono::milliseconds TickInterval) {
  // The command server is created here, before the tick, so that a tick never finds
  // it missing: FServer = std::make_unique<THttpCommandServer>(...), methods and login
  // methods set to POST.
  FTimer = std::make_unique<TTimer>([this](TTimer &Sender) { TimerTick(Sender); }, TickInterval);
  // Then the listeners start: FServer->Start() (HTTP first, then UDP discovery).
}

void TMainClass::FreeServers() {
  FTimer.reset();
  // FServer.reset(): stops both listeners.
}

void TMainClass::FreeObjects() {
  std::exception_ptr First;
  // Mail dispatcher: RunStep(First, [] { FreeAndNil(MailDispatcher); });
  RunStep(First, [] { FreeAndNil(SpeedTest); });
  // Uptime monitor:  RunStep(First, [] { FreeAndNil(UptimeMonitor); });
  if (Logger) {
    RunStep(First, [] { Logger->Flush(); });
    FreeAndNil(Logger);
  }
  FreeAndNil(Settings);
  if (First)
    std::rethrow_exception(First);
}

void TMainClass::FreeDatabase() {
  if (!Database)
    return;
  std::exception_ptr First;
  RunStep(First, [] { Database->Close(); });
  FreeAndNil(Database);
  if (First)
    std::rethrow_exception(First);
}

bool TMainClass::SpeedTestDue(int TickCount, int SpeedIntervalMinutes) {
  return SpeedIntervalMinutes >= 1 && TickCount % (int64_t{SpeedIntervalMinutes} * 60) == 0;
}

void TMainClass::TimerTick(TTimer &) {
  const int Tick = FTickCount.load();
  // Command server: FServer->SetTickCount(Tick);
  {
    TLockGuard<TSettings> Guard(*Settings);
    if (SpeedTestDue(Tick, Settings->SpeedInterval())) {
      if (SpeedTest)
        SpeedTest->Run();
    }
  }
  Logger->Flush();
  FTickCount.store(Tick + 1);
}
