#include "ConsoleData.h"

#include "Common.Types.h"
#include "TestSupport.h"

#include <cmath>
#include <stdexcept>

const char *const SpeedTestOffSql =
    "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('speed.enabled', 0);";

void FillAgentDatabase(const TAgentProcess &Agent, const std::string &Sql) {
  std::string Output;
  int Status = RunProgram({"sqlite3", "-bail", "-cmd", ".timeout 10000", Agent.DatabasePath()},
                          &Output, "BEGIN;\n" + Sql + "\nCOMMIT;\n");
  if (Status != 0)
    throw std::runtime_error("sqlite3 failed: " + Output);
}

namespace {

// 0 at night, 1 in the busy evening hours.
double EveningLoad(double Hour) {
  double Load = std::exp(-std::pow((Hour - 20.5) / 2.5, 2));
  return Load;
}

} // namespace

std::string MonthOfDataSql(const TMonthProfile &P) {
  std::string Sql;
  for (int Day = 1; Day <= P.Days; ++Day) {
    std::string Date = Format("%04d-%02d-%02d", P.Year, P.Month, Day);
    for (int Half = 0; Half < 48; ++Half) {
      double Hour = Half / 2.0;
      double Wobble = 0.06 * std::sin(Day * 1.7 + Half * 0.9) + 0.04 * std::sin(Half * 2.3);
      double Down = P.DownloadBits * (1 - 0.35 * EveningLoad(Hour) + Wobble) / 8;
      double Up = P.UploadBits * (1 - 0.2 * EveningLoad(Hour) + Wobble * 0.7) / 8;
      Sql += Format("INSERT INTO SPEED VALUES ('%s %02d:%02d:05', %lld, %lld, %lld, %lld);\n",
                    Date.c_str(), Half / 2, (Half % 2) * 30, static_cast<long long>(Down * 0.85),
                    static_cast<long long>(Up * 0.85), static_cast<long long>(Down),
                    static_cast<long long>(Up));
    }
    for (int Hour = 0; Hour < 24; ++Hour) {
      int Count = 356 + (Day * 7 + Hour) % 4;
      double Mean = P.PingMs * (1 + 0.6 * EveningLoad(Hour) + 0.08 * std::sin(Day + Hour * 0.7));
      double Jitter = 1.5 + 2.5 * EveningLoad(Hour) + 0.5 * std::sin(Day * 2.1 + Hour);
      int Lost = ((Day * 31 + Hour * 17) % 23 == 0) ? 4 : 0;
      Sql += Format("INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, "
                    "LOST_COUNT) VALUES ('%s', %d, %d, %d, %d, %d, %d);\n",
                    Date.c_str(), Hour, static_cast<int>(P.PingMs * 0.8),
                    static_cast<int>(Mean * Count), Count, static_cast<int>(Jitter * (Count - 1)),
                    Lost);
    }
    if (Day % 4 == 2)
      Sql += Format("INSERT INTO DOWNTIME VALUES ('%s', '%02d:%02d:%02d', %d);\n", Date.c_str(),
                    (Day * 5) % 24, (Day * 13) % 60, (Day * 29) % 60, 40 + (Day * 397) % 2600);
  }
  return Sql;
}
