// The agent's page for a month of data (a speed test every 30 minutes, every hour of
// ping records, two targets' hourly percentiles, latency under load, where each down
// period was): the time to read the figures and render the whole page, and its size in
// bytes. Targets: under 20 ms and under 150 kB for the month.
//
// Usage: bench_Web_Page [--benchmark_repetitions=N]  (bench/webpage.sh BUILD_DIR)

#include "Common.IsoText.h"
#include "ConsoleData.h"
#include "Core.Alerts.h"
#include "Core.Command.Parts.h"
#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Settings.h"
#include "Core.Speed.h"
#include "Core.Uptime.h"
#include "Core.Web.Page.h"
#include "Core.Workers.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

const TMonthProfile November{2026, 11, 30, 300e6, 45e6, 14};

// An agent's parts over a database in a temporary folder, filled once.
class TPageAgent {
public:
  TPageAgent() {
    char Template[] = "/tmp/vtr-bench-webpage-XXXXXX";
    if (!::mkdtemp(Template))
      std::abort();
    FDir = Template;
    FDatabase = std::make_unique<TDatabase>(FDir);
    FAlerts = std::make_unique<TAlertList>(*FDatabase);
    FAlertBuffers =
        std::make_unique<TAlertBuffers>(*FAlerts, TAlertActionRules::FromConfig(TAgentConfig()));
    FSettings = std::make_unique<TSettings>(*FDatabase);
    FSettings->LoadCommonParams();
    {
      TLockGuard<TSettings> Guard(*FSettings);
      FSettings->SetSpeedEnabled(false);
      FSettings->SetUptimeEnabled(false);
      FSettings->SaveCommonParams();
    }
    TLockGuard<TSQLiteDBEx> Guard(*FDatabase);
    FDatabase->ExecSQL("BEGIN;\n" + MonthOfDataSql(November) + MonthOfLatencySql(November, 9, 16) +
                       PercentileMonthSql(November, {{"127.0.0.1", 4, 0}, {"::1", 6, 2}}) +
                       MonthOfVerdictsSql(November) + "\nCOMMIT;");
  }
  ~TPageAgent() {
    FSettings.reset();
    FAlertBuffers.reset();
    FAlerts.reset();
    FDatabase.reset();
    std::filesystem::remove_all(FDir);
  }

  TCommandParts Parts() {
    return {*FDatabase,
            *FSettings,
            *FAlerts,
            *FAlertBuffers,
            [] { return nullptr; },
            [] { return nullptr; },
            {},
            {},
            {}};
  }

private:
  std::string FDir;
  TLogger FLogger;
  std::unique_ptr<TDatabase> FDatabase;
  std::unique_ptr<TAlertList> FAlerts;
  std::unique_ptr<TAlertBuffers> FAlertBuffers;
  std::unique_ptr<TSettings> FSettings;
};

TPageAgent &Agent() {
  static TPageAgent Instance;
  return Instance;
}

void BM_RenderPage(benchmark::State &State, TWebPeriod Period) {
  TPageAgent &Parts = Agent();
  TWebPageRequest Request;
  Request.Period = Period;
  Request.CsrfToken = "0123456789abcdef0123456789abcdef";
  Request.Today = MakeDate(2026, 11, 30);
  size_t Bytes = 0;
  for (auto _ : State) {
    const std::string Page = RenderStatusPage(Parts.Parts(), Request);
    Bytes = Page.size();
    benchmark::DoNotOptimize(Page.data());
  }
  State.counters["bytes"] = double(Bytes);
}

BENCHMARK_CAPTURE(BM_RenderPage, Day, TWebPeriod::Day)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderPage, Week, TWebPeriod::Week)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderPage, Month, TWebPeriod::Month)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
