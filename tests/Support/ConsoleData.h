#pragma once
// Known rows for the database of a running agent, so that console tests see exactly the
// speeds, ping hours and downtimes they expect:
//
//   TAgentProcess Agent;  Agent.Start();
//   FillAgentDatabase(Agent, MonthOfDataSql({2026, 11, 30, 300e6, 45e6, 14}));
//
// The agent keeps writing its own rows for the current hour; tests look at other days.

#include <string>
#include <vector>

class TAgentProcess;

// Runs SQL statements against the agent's database with the sqlite3 tool (waiting while
// the agent holds its lock). Throws std::runtime_error with the tool's output on failure.
void FillAgentDatabase(const TAgentProcess &Agent, const std::string &Sql);

struct TMonthProfile {
  int Year = 2026;
  int Month = 11;
  int Days = 30;
  double DownloadBits = 300e6; // typical download rate, bits per second
  double UploadBits = 45e6;
  int PingMs = 14; // typical ping time
};

// Switches the agent's speed test off (read at its next start), for tests that must not
// depend on a speed-test server.
extern const char *const SpeedTestOffSql;

// A month of realistic data: a speed test every 30 minutes, every hour of ping records
// (with an evening slowdown and a little loss) and a handful of downtimes.
std::string MonthOfDataSql(const TMonthProfile &Profile);

// A month for the provider report: a line sold as 250/200/100 Mbit/s down and 40/35/20 up
// that slumps to about 60 Mbit/s in the evening, a ping cycle every 10 s, two outages
// (the 9th from 02:13:20 for 2 h 7 min 30 s, the 21st from 19:41:00 for 47 min 10 s) and
// three short drops, each lost cycle inside a downtime as the agent records them, and no
// speed test while the line is down.
std::string ProviderMonthSql(int Year = 2026, int Month = 11, int Days = 30);

// Latency under load for the speed tests of MonthOfDataSql (same days and times): idle near
// the profile's ping, and while loaded the idle latency plus up to DownBloatMs (download)
// and UpBloatMs (upload), most in the busy evening.
std::string MonthOfLatencySql(const TMonthProfile &Profile, double DownBloatMs, double UpBloatMs);

// One ping target of the latency rows: its address, family (4 or 6) and extra delay.
struct TLatencyTargetProfile {
  std::string Target;
  int Family = 4;
  int ExtraMs = 0;
};

// A month of LATENCY rows for Targets: every hour 360 echoes per target around the
// profile's ping time (wider and slower in the evening, a slow tail of a few echoes), a
// little loss now and then, and the IPv6 targets unanswered on the 24th from 03:00 to 06:59 (a
// recorded IPv6 down period).
std::string PercentileMonthSql(const TMonthProfile &Profile,
                               const std::vector<TLatencyTargetProfile> &Targets);

// Where the faults of MonthOfDataSql's downtimes were (OUTAGE_VERDICT rows of the same days
// and starts, in turn provider, home network, beyond the provider, not measured; the first
// provider outage shared with the home network) and two periods of name resolution only,
// on the 5th and the 19th, with the hours' split.
std::string MonthOfVerdictsSql(const TMonthProfile &Profile);
// The same for ProviderMonthSql's five outages: the long one on the 9th at the provider
// (the router answering), the 21st beyond it, the short drops in the home network, at
// the provider and not measured, and a quarter hour of failing resolvers on the 12th; the
// lost cycles of each hour they touched split the same way.
std::string ProviderMonthVerdictsSql(int Year = 2026, int Month = 11);

// DNS_PROBE rows of a month: every hour 360 queries to each of two resolvers, 192.168.1.1
// answering in about 3 ms and 9.9.9.9 in about 15 ms, the latter failing 36 queries on each
// 10th day's 08:00 hour.
std::string DnsMonthSql(int Year = 2026, int Month = 11, int Days = 30);
