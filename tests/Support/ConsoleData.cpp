/*
 * Builds SQL text that fills an agent's database with a month of made-up measurements, and runs
 * such text through the sqlite3 program. The builders only return strings; FillAgentDatabase is
 * what touches the database. Values follow an evening load curve with sine waves or a seeded
 * generator on top, so repeated runs give the same month. Outages and their verdicts come from
 * separate builders that must agree: one pair repeats the same day formulas, the other shares the
 * Outages table.
 */
#include "ConsoleData.h"

#include "Common.Types.h"
#include "Core.LatencyHistogram.h"
#include "TestSupport.h"

#include <cmath>
#include <random>
#include <stdexcept>

const char *const SpeedTestOffSql =
    "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('speed.enabled', 0);";

// Runs Sql as one transaction, so Sql must not begin or commit one itself. With -bail the first
// error ends sqlite3 before COMMIT, which leaves the database as it was and gives the status that
// throws here. The timeout lets it wait up to ten seconds for a lock held by another process.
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
  // A bell curve around 20:30: 1 at the peak, about 0.37 at 18:00 and 23:00, practically 0 in the
  // morning. It does not wrap at midnight, so 23:30 still has about 0.24 while 00:00 has almost
  // none.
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
      // The profile is in bits and the rows hold bytes, hence the 8. With 100e6 download bits,
      // 20:30 gives 100e6 * 0.65 / 8 = 8125000 before the wobble, which shifts the factor by 0.1
      // at most.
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
      // 17 and 23 share no factor, so each day gets one or two hours with losses. On day 1 it is
      // hour 9: 31 + 153 = 184 = 8 * 23.
      int Lost = ((Day * 31 + Hour * 17) % 23 == 0) ? 4 : 0;
      // The table holds totals, so the mean is multiplied by the number of pings and the jitter by
      // one less, as Count pings have Count - 1 differences between neighbours.
      Sql += Format("INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, "
                    "LOST_COUNT) VALUES ('%s', %d, %d, %d, %d, %d, %d);\n",
                    Date.c_str(), Hour, static_cast<int>(P.PingMs * 0.8),
                    static_cast<int>(Mean * Count), Count, static_cast<int>(Jitter * (Count - 1)),
                    Lost);
    }
    // Days 2, 6, 10 and so on have one outage; day 2 gives 10:26:58 and 834 seconds.
    // MonthOfVerdictsSql repeats these formulas, so change both together or the verdicts no longer
    // match a downtime.
    if (Day % 4 == 2)
      Sql += Format("INSERT INTO DOWNTIME VALUES ('%s', '%02d:%02d:%02d', %d);\n", Date.c_str(),
                    (Day * 5) % 24, (Day * 13) % 60, (Day * 29) % 60, 40 + (Day * 397) % 2600);
  }
  return Sql;
}

std::string MonthOfLatencySql(const TMonthProfile &P, double DownBloatMs, double UpBloatMs) {
  std::string Sql;
  for (int Day = 1; Day <= P.Days; ++Day)
    for (int Half = 0; Half < 48; ++Half) {
      double Hour = Half / 2.0;
      double Busy = 0.55 + 0.45 * EveningLoad(Hour) + 0.12 * std::sin(Day * 1.3 + Half * 0.7);
      double Idle = P.PingMs * (1 + 0.3 * EveningLoad(Hour)) + 0.8 * std::sin(Day + Half);
      // The bloat is what load adds to the idle ping at the 90th percentile when Busy is 1. The
      // medians below sit at 70% of that way: idle 20 and P90 120 give a P50 of 90.
      double DownP90 = Idle + DownBloatMs * Busy, UpP90 = Idle + UpBloatMs * Busy;
      // A typical loaded ping, from which RPM follows as round trips per minute. P90s of 50 and
      // 100 ms give 75 * 0.8 = 60 ms, so 60000 / 60 = 1000.
      double Loaded = (DownP90 + UpP90) / 2 * 0.8;
      Sql += Format("INSERT INTO RESPONSIVENESS (TIMESTAMP, IDLE_PING, DOWN_P50, DOWN_P90, UP_P50, "
                    "UP_P90, DOWN_TCP_P50, DOWN_TCP_P90, UP_TCP_P50, UP_TCP_P90, RPM, SAMPLES) "
                    "VALUES ('%04d-%02d-%02d %02d:%02d:05', %.1f, %.1f, %.1f, %.1f, %.1f, %.1f, "
                    "%.1f, %.1f, %.1f, %d, %d);\n",
                    P.Year, P.Month, Day, Half / 2, (Half % 2) * 30, Idle,
                    Idle + (DownP90 - Idle) * 0.7, DownP90, Idle + (UpP90 - Idle) * 0.7, UpP90,
                    DownP90 * 0.9, DownP90 * 1.05, UpP90 * 0.9, UpP90 * 1.05,
                    static_cast<int>(60000 / Loaded), 96 + (Day + Half) % 9);
    }
  return Sql;
}

namespace {

struct TOutage {
  int Day;
  int Start; // seconds after midnight
  int Duration;
};
// The order counts, as ProviderMonthVerdictsSql pairs these with its verdicts by position. Each
// outage must end before midnight, because OutageSeconds looks at a single day.
const TOutage Outages[] = {
    {9, 2 * 3600 + 13 * 60 + 20, 7650}, {21, 19 * 3600 + 41 * 60, 2830},
    {4, 20 * 3600 + 5 * 60, 10},        {15, 21 * 3600 + 12 * 60 + 30, 20},
    {27, 18 * 3600 + 47 * 60 + 10, 30},
};

// Seconds of [From, To) inside the outages of Day.
int OutageSeconds(int Day, int From, int To) {
  int Seconds = 0;
  // The overlap is negative for an outage outside the span, so it is raised to 0. The outage of
  // day 21 runs from 70860 to 73690 and gives 1140 seconds in hour 19 and 1690 in hour 20.
  for (const TOutage &O : Outages)
    if (O.Day == Day)
      Seconds += std::max(0, std::min(To, O.Start + O.Duration) - std::max(From, O.Start));
  return Seconds;
}

} // namespace

std::string ProviderMonthSql(int Year, int Month, int Days) {
  std::string Sql = "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES "
                    "('uptime.interval', 10);\n";
  for (int Day = 1; Day <= Days; ++Day) {
    std::string Date = Format("%04d-%02d-%02d", Year, Month, Day);
    for (int Half = 0; Half < 48; ++Half) {
      const int Second = Half * 1800 + 5;
      // The test is taken to need a minute from its start. On day 9 this drops the rows of 02:30,
      // 03:00, 03:30 and 04:00.
      if (OutageSeconds(Day, Second, Second + 60) > 0)
        continue; // a test that fails stores nothing
      double Hour = Half / 2.0;
      double Wobble = 0.05 * std::sin(Day * 1.7 + Half * 0.9) + 0.03 * std::sin(Half * 2.3 + Day);
      double Down = 235e6 * (1 - 0.72 * EveningLoad(Hour) + Wobble) / 8;
      double Up = 38e6 * (1 - 0.3 * EveningLoad(Hour) + Wobble * 0.5) / 8;
      Sql += Format("INSERT INTO SPEED VALUES ('%s %02d:%02d:05', %lld, %lld, %lld, %lld);\n",
                    Date.c_str(), Half / 2, (Half % 2) * 30, static_cast<long long>(Down),
                    static_cast<long long>(Up), static_cast<long long>(Down * 1.08),
                    static_cast<long long>(Up * 1.05));
    }
    for (int Hour = 0; Hour < 24; ++Hour) {
      // One ping every 10 seconds makes 360 an hour, matching the interval set above. Hour 3 of
      // day 9 lies wholly in an outage, so Count is 0; the row then gets the largest int as
      // BEST_PING, and the max below keeps DIFF_TOTAL from going negative.
      int Lost = OutageSeconds(Day, Hour * 3600, Hour * 3600 + 3600) / 10;
      int Count = 360 - Lost;
      double Mean = 14 * (1 + 1.4 * EveningLoad(Hour) + 0.08 * std::sin(Day + Hour * 0.7));
      double Jitter = 1.2 + 4 * EveningLoad(Hour) + 0.4 * std::sin(Day * 2.1 + Hour);
      Sql += Format("INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, "
                    "LOST_COUNT) VALUES ('%s', %d, %d, %d, %d, %d, %d);\n",
                    Date.c_str(), Hour, Count > 0 ? 11 : 2147483647, static_cast<int>(Mean * Count),
                    Count, static_cast<int>(Jitter * std::max(Count - 1, 0)), Lost);
    }
    for (const TOutage &O : Outages)
      if (O.Day == Day)
        Sql += Format("INSERT INTO DOWNTIME VALUES ('%s', '%02d:%02d:%02d', %d);\n", Date.c_str(),
                      O.Start / 3600, O.Start / 60 % 60, O.Start % 60, O.Duration);
  }
  return Sql;
}

namespace {

// Writes bytes as an SQLite blob literal, X'00FF' for the bytes 0 and 255. The unsigned loop
// variable keeps bytes above 127 at two digits.
std::string HexBlob(const std::string &Bytes) {
  std::string Hex = "X'";
  for (unsigned char C : Bytes)
    Hex += Format("%02X", C);
  return Hex + "'";
}

} // namespace

std::string PercentileMonthSql(const TMonthProfile &P,
                               const std::vector<TLatencyTargetProfile> &Targets) {
  // The seed depends on the profile alone, so the same profile and targets repeat the same month.
  // All targets draw from this one generator, so adding or reordering them changes the values of
  // the others.
  std::mt19937 Rng(static_cast<unsigned>(P.Year * 100 + P.Month + P.PingMs));
  std::string Sql;
  for (int Day = 1; Day <= P.Days; ++Day) {
    std::string Date = Format("%04d-%02d-%02d", P.Year, P.Month, Day);
    for (int Hour = 0; Hour < 24; ++Hour) {
      const double Load = EveningLoad(Hour);
      for (const TLatencyTargetProfile &T : Targets) {
        // IPv6 targets lose every ping from 03:00 to 07:00 on the 24th and store an empty
        // histogram. The FAMILY_DOWNTIME row at the end states the same four hours as 14400
        // seconds, so the two must move together.
        const bool Down = T.Family == 6 && Day == 24 && Hour >= 3 && Hour < 7;
        const int Lost =
            Down ? 360 : ((Day * 7 + Hour * 3 + T.ExtraMs) % 41 == 0 ? 1 + Rng() % 12 : 0);
        const double Base = P.PingMs * (1 + 0.5 * Load) + T.ExtraMs;
        // Its mean is twice the scale: 1.6 ms at night and nearly 6 ms in the evening. It never
        // goes below 0, so Base is the floor, with a tail towards slow answers.
        std::gamma_distribution<double> Spread(2.0, 0.8 + 2.2 * Load);
        TLatencyHistogram Histogram;
        for (int K = 0; K < 360 - Lost; ++K) {
          double Ms = Base + Spread(Rng);
          if (Rng() % 90 == 0)
            Ms += 20 + Rng() % 60 * (0.3 + Load); // the odd slow echo
          Histogram.Add(static_cast<uint32_t>(Ms));
        }
        Sql += Format("INSERT INTO LATENCY (DAY, HOUR, TARGET, FAMILY, ANSWERED, LOST, HISTOGRAM) "
                      "VALUES ('%s', %d, '%s', %d, %d, %d, %s);\n",
                      Date.c_str(), Hour, T.Target.c_str(), T.Family, 360 - Lost, Lost,
                      HexBlob(Histogram.Encode()).c_str());
      }
    }
  }
  for (const TLatencyTargetProfile &T : Targets)
    if (T.Family == 6 && P.Days >= 24) {
      // The row is for the family, not for a target, so the first IPv6 target writes it and the
      // loop ends.
      Sql += Format("INSERT INTO FAMILY_DOWNTIME VALUES (6, '%04d-%02d-24', '03:00:00', 14400);\n",
                    P.Year, P.Month);
      break;
    }
  return Sql;
}

namespace {

// Verdict and Reason are bare pointers, so they must point to string literals or other text that
// outlives the row.
struct TVerdictRow {
  std::string Day, Started, Kind;
  int Duration;
  const char *Verdict;
  int Home, Provider, Beyond, Unknown;
  const char *Reason;
};

const char *ReasonOf(const std::string &Verdict) {
  if (Verdict == "home")
    return "router silent";
  if (Verdict == "provider")
    return "router answers, provider's first hop silent";
  if (Verdict == "beyond")
    return "provider's first hop answers, targets silent";
  if (Verdict == "dns")
    return "targets answer, every resolver fails";
  return "the router does not answer pings";
}

// A text as an SQL literal's content.
std::string SqlText(const std::string &Text) {
  // Doubles single quotes; the reason for "provider" has an apostrophe that would otherwise end
  // the literal.
  std::string Quoted;
  for (char C : Text)
    Quoted += C == '\'' ? std::string("''") : std::string(1, C);
  return Quoted;
}

std::string VerdictInsert(const TVerdictRow &R) {
  // The insert names no columns, so the values must keep the order of the table's columns.
  return Format("INSERT INTO OUTAGE_VERDICT VALUES ('%s', '%s', '%s', %d, '%s', %d, %d, %d, %d, "
                "'%s');\n",
                R.Day.c_str(), R.Started.c_str(), R.Kind.c_str(), R.Duration, R.Verdict, R.Home,
                R.Provider, R.Beyond, R.Unknown, SqlText(R.Reason).c_str());
}

// A down period of Duration seconds held wholly by Verdict, or shared 3 : 1 with the home
// network when Mixed.
TVerdictRow DownVerdict(const std::string &Day, const std::string &Started, int Duration,
                        const std::string &Verdict, bool Mixed) {
  const char *Keys[] = {"home", "provider", "beyond", "unknown"};
  int Split[4] = {0, 0, 0, 0};
  int Own = 0;
  for (int K = 0; K < 4; ++K)
    if (Verdict == Keys[K])
      Own = K;
  // The quarter is subtracted rather than computing three quarters, so the parts always add up
  // despite rounding: 7650 splits into 5738 and 1912. When the verdict is "home" itself, both
  // parts land in the same slot.
  Split[Own] = Mixed ? Duration - Duration / 4 : Duration;
  if (Mixed)
    Split[0] += Duration / 4;
  // Keys[Own] is stored instead of Verdict's own text, since the row may outlive the string passed
  // in.
  return {Day,      Started,  "down",   Duration, Keys[Own],
          Split[0], Split[1], Split[2], Split[3], ReasonOf(Verdict)};
}

std::string DateOf(int Year, int Month, int Day) {
  return Format("%04d-%02d-%02d", Year, Month, Day);
}

} // namespace

std::string MonthOfVerdictsSql(const TMonthProfile &P) {
  const char *Cycle[] = {"provider", "home", "beyond", "unknown"};
  std::string Sql;
  int K = 0;
  for (int Day = 1; Day <= P.Days; ++Day)
    if (Day % 4 == 2) {
      const std::string Started =
          Format("%02d:%02d:%02d", (Day * 5) % 24, (Day * 13) % 60, (Day * 29) % 60);
      Sql += VerdictInsert(DownVerdict(DateOf(P.Year, P.Month, Day), Started,
                                       40 + (Day * 397) % 2600, Cycle[K % 4], K == 0));
      // Books 4 lost cycles in the hour the outage starts, all under its verdict. Day 2 comes
      // first in the cycle, so hour 10 gets 4 in the provider column.
      Sql += Format("INSERT INTO HOUR_VERDICT VALUES ('%s', %d, %d, %d, %d, %d);\n",
                    DateOf(P.Year, P.Month, Day).c_str(), (Day * 5) % 24, K % 4 == 1 ? 4 : 0,
                    K % 4 == 0 ? 4 : 0, K % 4 == 2 ? 4 : 0, K % 4 == 3 ? 4 : 0);
      ++K;
    }
  // Name lookups fail here while pings go on, so the four shares stay 0. Day 5 lasts 230 seconds
  // and day 19 lasts 370.
  for (int Day : {5, 19})
    if (Day <= P.Days)
      Sql += VerdictInsert({DateOf(P.Year, P.Month, Day), "08:15:00", "dns", 180 + Day * 10, "dns",
                            0, 0, 0, 0, ReasonOf("dns")});
  return Sql;
}

// Takes no number of days and writes a verdict for each entry of Outages, so it fits
// ProviderMonthSql only when that was given at least 27 days.
std::string ProviderMonthVerdictsSql(int Year, int Month) {
  const char *Verdicts[] = {"provider", "beyond", "home", "provider", "unknown"};
  std::string Sql;
  int K = 0;
  for (const TOutage &O : Outages) {
    const std::string Started =
        Format("%02d:%02d:%02d", O.Start / 3600, O.Start / 60 % 60, O.Start % 60);
    Sql += VerdictInsert(
        DownVerdict(DateOf(Year, Month, O.Day), Started, O.Duration, Verdicts[K], K == 0));
    // The lost cycles of each hour the outage touched, split as the outage is.
    for (int Hour = O.Start / 3600; Hour * 3600 < O.Start + O.Duration; ++Hour) {
      // Uses the same count as LOST_COUNT in ProviderMonthSql and passes it to DownVerdict in
      // place of a duration. The first outage loses 280, 360 and 125 cycles in hours 2 to 4; being
      // mixed, hour 2 splits into 210 for the provider and 70 for home.
      const int Lost = OutageSeconds(O.Day, Hour * 3600, Hour * 3600 + 3600) / 10;
      const TVerdictRow R =
          DownVerdict(DateOf(Year, Month, O.Day), Started, Lost, Verdicts[K], K == 0);
      Sql += Format("INSERT INTO HOUR_VERDICT VALUES ('%s', %d, %d, %d, %d, %d);\n", R.Day.c_str(),
                    Hour, R.Home, R.Provider, R.Beyond, R.Unknown);
    }
    ++K;
  }
  Sql += VerdictInsert(
      {DateOf(Year, Month, 12), "07:30:00", "dns", 900, "dns", 0, 0, 0, 0, ReasonOf("dns")});
  return Sql;
}

std::string DnsMonthSql(int Year, int Month, int Days) {
  const std::pair<const char *, uint32_t> Resolvers[] = {{"192.168.1.1", 3}, {"9.9.9.9", 15}};
  std::string Sql;
  for (int Day = 1; Day <= Days; ++Day)
    for (int Hour = 0; Hour < 24; ++Hour)
      for (const auto &[Address, Ms] : Resolvers) {
        // The latency of 15 picks out the second resolver, which fails 36 of 360 lookups, a tenth,
        // at 08:00 on days 10, 20 and 30.
        const int Failed = Ms == 15 && Day % 10 == 0 && Hour == 8 ? 36 : 0;
        TLatencyHistogram Histogram;
        // The answers spread evenly over four neighbouring values, 3 to 6 ms for the first
        // resolver, so the percentiles can be worked out by hand.
        for (int K = 0; K < 360 - Failed; ++K)
          Histogram.Add(Ms + static_cast<uint32_t>(K % 4));
        Sql += Format("INSERT INTO DNS_PROBE (DAY, HOUR, RESOLVER, ANSWERED, FAILED, HISTOGRAM) "
                      "VALUES ('%s', %d, '%s', %d, %d, %s);\n",
                      DateOf(Year, Month, Day).c_str(), Hour, Address, 360 - Failed, Failed,
                      HexBlob(Histogram.Encode()).c_str());
      }
  return Sql;
}
