// The Prometheus endpoint of a real agent on loopback: what a scrape holds, that
// promtool accepts it, the password of [metrics] password_file, and the figures the
// workers count.

#include "Core.Families.h"
#include "Core.Metrics.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <tuple>

namespace {

// Status stays 0 when no HTTP answer came, since curl then prints 000 as the code. Polling loops
// rely on this while an agent is not listening yet.
struct TScrape {
  int Status = 0;
  std::string ContentType;
  std::string Body;
};

// Callers fill this by position, as in {"", "", Accept, ""}, so a new or moved field changes what
// those calls mean.
struct TScrapeRequest {
  std::string User, Password; // empty User: no credentials
  std::string Accept;         // empty: curl's own
  std::string CaFile;         // set: over HTTPS, trusting this authority
};

// GET /metrics with curl.
TScrape Scrape(int Port, const TScrapeRequest &Request = {}) {
  // The -w format puts the content type and the status on two lines after the body, so one run of
  // curl delivers all three and they can be cut off from the end.
  std::vector<std::string> Argv = {"curl", "-s", "-w", "\n%{content_type}\n%{http_code}"};
  if (!Request.User.empty())
    Argv.insert(Argv.end(), {"-u", Request.User + ":" + Request.Password});
  if (!Request.Accept.empty())
    Argv.insert(Argv.end(), {"-H", "Accept: " + Request.Accept});
  if (!Request.CaFile.empty())
    Argv.insert(Argv.end(), {"--cacert", Request.CaFile});
  // The authority file alone decides the scheme: with one set the request goes over HTTPS,
  // otherwise over plain HTTP.
  Argv.push_back((Request.CaFile.empty() ? "http" : "https") + std::string("://127.0.0.1:") +
                 std::to_string(Port) + "/metrics");
  std::string Output;
  RunProgram(Argv, &Output);
  TScrape Result;
  // Parsing runs backwards because the body has newlines of its own. For "a 1\n" followed by
  // "\ntext/plain\n200", Last is the newline before 200, Type the one before text/plain, and the
  // body remains "a 1\n".
  const size_t Last = Output.rfind('\n');
  Result.Status = std::atoi(Output.c_str() + Last + 1);
  // The search starts one character before Last, as it would otherwise find the same newline
  // again.
  const size_t Type = Output.rfind('\n', Last - 1);
  Result.ContentType = Output.substr(Type + 1, Last - Type - 1);
  Result.Body = Output.substr(0, Type); // without the newline that -w adds
  return Result;
}

// The value of the sample line that starts with Series ("name{labels}"), or -1.
double Sample(const std::string &Body, const std::string &Series) {
  // The newline in front ties the match to the start of a line, and the blank behind it keeps a
  // name from matching a longer one that begins the same way. Those two characters are the 2 added
  // to the offset of the number. A sample on the very first line of the body would not be found.
  const size_t At = Body.find("\n" + Series + " ");
  return At == std::string::npos ? -1 : std::atof(Body.c_str() + At + Series.size() + 2);
}

// The shell's "command -v" exits with 0 only if it finds the program, so nothing of promtool
// itself runs here.
bool HavePromtool() {
  return RunProgram({"sh", "-c", "command -v promtool"}) == 0;
}

// Extra follows the listen line directly, so plain keys in it belong to the [metrics] table.
TAgentOptions MetricsAgent(int MetricsPort, const std::string &Extra = "") {
  TAgentOptions Options;
  Options.ExtraToml =
      "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(MetricsPort) + "\"\n" + Extra;
  return Options;
}

} // namespace

TEST(MetricsEndpoint, ScrapeHoldsTheAgentsFiguresInTheTextFormat) {
  const int Port = FreeTcpPort();
  TAgentProcess Agent(MetricsAgent(Port));
  Agent.Start();
  // The first cycle (both targets) and the first speed test (nothing listens at its
  // URL, so it fails at once) come within about two seconds of the start.
  TScrape Result;
  // Waits up to 100 times 100 ms, apart from the time the scrapes take. A missing series reads as
  // -1 and so counts as not there yet. When the tries run out, the last scrape goes on to the
  // checks below, which then show what is missing.
  for (int Try = 0; Try < 100; ++Try) {
    Result = Scrape(Port);
    if (Sample(Result.Body, "vantor_speedtests_total{result=\"failure\"}") >= 1 &&
        Sample(Result.Body, "vantor_ping_cycles_total{result=\"good\"}") >= 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(Result.Status, 200);
  // Equal bounds demand an exact figure, such as one failed speed test. The 1e9 stands in for "no
  // upper limit" where the count depends on how many cycles have run.
  struct TCase {
    const char *Series;
    double Lowest, Highest;
  } Cases[] = {
      {"vantor_build_info{version=\"1.0.0\"}", 1, 1},
      {"vantor_ping_cycles_total{result=\"good\"}", 1, 1e9},
      {"vantor_ping_cycles_total{result=\"lost\"}", 0, 0},
      {"vantor_echoes_total{family=\"ipv4\",result=\"reply\",target=\"127.0.0.1\"}", 1, 1e9},
      {"vantor_echoes_total{family=\"ipv6\",result=\"reply\",target=\"::1\"}", 1, 1e9},
      {"vantor_echoes_total{family=\"ipv4\",result=\"lost\",target=\"127.0.0.1\"}", 0, 0},
      // Buckets in seconds; which one a loopback echo falls into depends on the machine's
      // load (bench/ping.sh shows round trips), so only the last counts for sure.
      {"vantor_echo_round_trip_seconds_bucket{family=\"ipv4\",target=\"127.0.0.1\",le=\"0.005\"}",
       0, 1e9},
      {"vantor_echo_round_trip_seconds_bucket{family=\"ipv4\",target=\"127.0.0.1\",le=\"+Inf\"}", 1,
       1e9},
      {"vantor_connection_up", 1, 1},
      {"vantor_down_seconds", 0, 0},
      {"vantor_downtime_seconds_total", 0, 0},
      {"vantor_speedtests_total{result=\"failure\"}", 1, 1},
      {"vantor_speedtests_total{result=\"success\"}", 0, 0},
      {"vantor_alerts_fired_total{type=\"downtime\"}", 0, 0},
      {"vantor_email_queued_messages", 0, 0},
      {"vantor_email_sends_total{result=\"sent\"}", 0, 0},
      {"vantor_family_up{family=\"ipv4\"}", 1, 1},
      {"vantor_family_up{family=\"ipv6\"}", 1, 1},
      {"vantor_family_down_seconds{family=\"ipv6\"}", 0, 0},
      {"vantor_family_downtime_seconds_total{family=\"ipv6\"}", 0, 0},
  };
  // A series that is absent gives -1 and fails the lower bound even where that is 0, so the rows
  // expecting 0 also prove that the series is exported before its first event.
  for (const TCase &C : Cases) {
    const double Value = Sample(Result.Body, C.Series);
    EXPECT_GE(Value, C.Lowest) << C.Series << "\n" << Result.Body;
    EXPECT_LE(Value, C.Highest) << C.Series;
  }
  // The agent's own database agrees with the cycles counted.
  EXPECT_GE(std::stoi(TSQLiteReader(Agent.DatabasePath())
                          .Value("SELECT COALESCE(SUM(PING_COUNT), 0) FROM UPTIME")),
            1);
  // The skip leaves the test at this point, so it stands after the checks of the figures, which
  // need no promtool.
  if (!HavePromtool())
    GTEST_SKIP() << "promtool is not installed: the format check is skipped";
  std::string Output;
  // promtool reads the exposition from standard input, hence the body as the last argument.
  EXPECT_EQ(RunProgram({"promtool", "check", "metrics"}, &Output, Result.Body), 0) << Output;
  EXPECT_EQ(Agent.Stop(), 0);
}

TEST(MetricsEndpoint, AcceptChoosesBetweenTheTextFormatAndOpenMetrics) {
  const int Port = FreeTcpPort();
  TAgentProcess Agent(MetricsAgent(Port));
  Agent.Start();
  // Any value from 0 up ends the wait, because only a missing sample is negative.
  for (int Try = 0; Try < 100 && Sample(Scrape(Port).Body, "vantor_connection_up") < 0; ++Try)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // What Prometheus sends unless told otherwise.
  const std::string PrometheusAccept =
      "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
      "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
  // The rows cover the choice by weight: an entry without q counts as 1, so plain text wins over
  // OpenMetrics at 0.9, and q=0 rules a format out. Names are matched without regard to case, and
  // a version the agent does not offer falls back to the text format.
  struct TCase {
    std::string Accept;
    bool OpenMetrics;
  } Cases[] = {
      {"", false},
      {"*/*", false},
      {"text/plain; version=0.0.4", false},
      {PrometheusAccept, true},
      {"Application/OpenMetrics-Text; Version=1.0.0", true},
      {"application/openmetrics-text;version=2.0.0, text/plain;q=0.5", false},
      {"text/plain, application/openmetrics-text;q=0.9", false},
      {"application/openmetrics-text;q=0", false},
  };
  // These are the places where OpenMetrics differs from the text format: a counter's TYPE and HELP
  // lines drop the _total that its samples keep, units have a line of their own, bucket limits are
  // written as floats ("1.0"), and build information has the type info.
  const char *OpenMetricsParts[] = {
      "# TYPE vantor_ping_cycles counter\n# HELP vantor_ping_cycles ",
      "\nvantor_ping_cycles_total{result=\"good\"} ",
      "# TYPE vantor_echo_round_trip_seconds histogram\n"
      "# UNIT vantor_echo_round_trip_seconds seconds\n",
      ",le=\"1.0\"} ",
      ",le=\"+Inf\"} ",
      "# TYPE vantor_build info\n",
      "\nvantor_build_info{version=\"1.0.0\"} 1\n",
      "# TYPE vantor_family_downtime_seconds counter\n"
      "# UNIT vantor_family_downtime_seconds seconds\n",
  };
  for (const TCase &C : Cases) {
    const TScrape Result = Scrape(Port, {"", "", C.Accept, ""});
    ASSERT_EQ(Result.Status, 200) << C.Accept;
    // "# EOF\n" is six characters long. The size is tested first because substr throws when its
    // start lies beyond the end, as it would with a shorter body.
    const bool Eof =
        Result.Body.size() > 6 && Result.Body.substr(Result.Body.size() - 6) == "# EOF\n";
    if (!C.OpenMetrics) {
      EXPECT_EQ(Result.ContentType, "text/plain; version=0.0.4; charset=utf-8") << C.Accept;
      EXPECT_FALSE(Eof) << C.Accept;
      // In the text format the TYPE line carries the full sample name, including _total.
      EXPECT_NE(Result.Body.find("# TYPE vantor_ping_cycles_total counter\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(Result.ContentType, "application/openmetrics-text; version=1.0.0; charset=utf-8")
        << C.Accept;
    EXPECT_TRUE(Eof) << C.Accept << "\n" << Result.Body;
    // find returns the first occurrence, so if that is the one at the end there is no other.
    EXPECT_EQ(Result.Body.find("# EOF"), Result.Body.size() - 6) << "one # EOF, at the end";
    for (const char *Part : OpenMetricsParts)
      EXPECT_NE(Result.Body.find(Part), std::string::npos) << C.Accept << ": " << Part << "\n"
                                                           << Result.Body;
  }
  EXPECT_EQ(Agent.Stop(), 0);
}

TEST(MetricsEndpoint, PasswordFileGuardsTheScrapes) {
  TTempDir Dir;
  const std::string File = Dir.WriteFile("metrics.password", "scrape-secret\n");
  // The mode matters: a password file that other users can read keeps the agent from starting, as
  // RefusedSettingsStopTheStart checks.
  ASSERT_EQ(chmod(File.c_str(), 0600), 0);
  const int Port = FreeTcpPort();
  TAgentProcess Agent(MetricsAgent(Port, "password_file = \"" + File + "\"\n"));
  // There is no retry after this, so the endpoint must already answer when Start() returns.
  Agent.Start();
  // The user name plays no part: "anyone" gets in with the right password. The newline at the end
  // of the file is not part of the password, since the bare word is accepted.
  struct TCase {
    std::string User, Password;
    int Status;
  } Cases[] = {
      {"", "", 401},
      {"prometheus", "wrong", 401},
      {"prometheus", "scrape-secret", 200},
      {"anyone", "scrape-secret", 200},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(Scrape(Port, {C.User, C.Password, "", ""}).Status, C.Status)
        << C.User << ":" << C.Password;
}

TEST(MetricsEndpoint, RefusedSettingsStopTheStart) {
  TTempDir Dir;
  // One file serves two purposes: its mode makes it a refused password file, and its content, a
  // single "x", makes it a certificate and key that cannot be used.
  const std::string Open = Dir.WriteFile("open.password", "x\n");
  ASSERT_EQ(chmod(Open.c_str(), 0644), 0);
  struct TCase {
    std::string Toml;
    std::string Message;
  } Cases[] = {
      {"[metrics]\nlisten = \"localhost:9703\"\n", "[metrics] listen must be a numeric address"},
      {"[metrics]\nlisten = \"127.0.0.1:70000\"\n", "[metrics] listen must be"},
      {"[metrics]\nlisten = \"127.0.0.1:" + std::to_string(FreeTcpPort()) +
           "\"\npassword_file = \"" + Open + "\"\n",
       "is accessible by other users"},
      {"[metrics]\nlistn = \"127.0.0.1:9703\"\n", "did you mean 'listen'?"},
      {"[metrics]\nlisten = \"127.0.0.1:9703\"\ntls_cert = \"" + Open + "\"\n",
       "[metrics] tls_cert and tls_key must be set together"},
      {"[metrics]\nlisten = \"127.0.0.1:" + std::to_string(FreeTcpPort()) + "\"\ntls_cert = \"" +
           Open + "\"\ntls_key = \"" + Open + "\"\n",
       "Cannot use the TLS certificate " + Open + " for metrics"},
  };
  // Every row gets an agent of its own, since each one must fail while starting. The message is
  // looked for as a part of the error output, so text around it may change freely.
  for (const TCase &C : Cases) {
    TAgentOptions Options;
    Options.ExtraToml = C.Toml;
    TAgentProcess Agent(Options);
    EXPECT_THROW(Agent.Start(), std::runtime_error) << C.Toml;
    EXPECT_NE(Agent.Stderr().find(C.Message), std::string::npos) << C.Toml << Agent.Stderr();
  }
}

// The figures the speed test, alerts, mail and down periods report, as a scrape shows them.
TEST(AgentMetrics, NotedEventsAppearInTheScrape) {
  // No agent runs here: the figures are those of the test process. The family watch below is never
  // given M, yet its figures appear in M.Scrape(), so both use the object that AgentMetrics()
  // returns. The exact counts expected below therefore hold only if nothing earlier in the process
  // has noted the same events.
  TAgentMetrics &M = AgentMetrics();
  // Upload comes first, and in each pair the maximum stands before the average: 1500 is checked as
  // the upload's avg and 9000 as the download's max.
  M.NoteSpeedTest({2000, 1500}, {9000, 8000});
  M.NoteAlertFired(atPingTime);
  M.NoteAlertFired(atPingTime);
  M.NoteMailSent();
  M.NoteMailFailed();
  M.NoteMailDropped("hourly_limit");
  M.NoteDownPeriodEnded(75);
  // A lost echo also brings out the target's reply series at 0, which a row below checks.
  M.NoteEcho("2001:db8::1", AF_INET6, false, 0);
  // Times are given in milliseconds and exported in seconds, so the idle 10 becomes 0.01. In each
  // direction the first group is the echo probe and the second the connection probe; the second
  // number of a group is its p50 and the third its p90, so the download's echo p90 of 55 is
  // exported as 0.055.
  TResponsiveness Loaded;
  Loaded.Idle = 10;
  Loaded.Download = {{20, 40, 55}, {10, 50, 60}};
  Loaded.Upload = {{20, 30, 45}, {}};
  Loaded.Rpm = 1500;
  M.NoteResponsiveness(Loaded);
  // IPv6 stops answering for 75 s while the watch runs its cycles.
  TFamilyWatch Watch({"2001:db8::1"}, {AF_INET6});
  const auto Start = std::chrono::system_clock::now();
  // The only IPv6 target does not answer in this cycle, which opens a down period at Start. The
  // answer in the next cycle closes it at Back, which gives one period of 75 seconds.
  Watch.EndCycle({Start, Start, 0, 0}, {{true, true, false, 0}});
  const auto Back = Start + std::chrono::seconds(75);
  Watch.EndCycle({Back, Back, 75000, 75000}, {{true, true, true, 3}});
  const std::string Body = M.Scrape();
  struct TCase {
    const char *Series;
    double Value;
  } Cases[] = {
      {"vantor_speedtest_bytes_per_second{direction=\"upload\",stat=\"avg\"}", 1500},
      {"vantor_speedtest_bytes_per_second{direction=\"download\",stat=\"max\"}", 9000},
      {"vantor_speedtests_total{result=\"success\"}", 1},
      {"vantor_alerts_fired_total{type=\"ping_time\"}", 2},
      {"vantor_email_sends_total{result=\"sent\"}", 1},
      {"vantor_email_sends_total{result=\"failed\"}", 1},
      {"vantor_email_dropped_total{reason=\"hourly_limit\"}", 1},
      {"vantor_down_periods_total", 1},
      {"vantor_downtime_seconds_total", 75},
      {"vantor_echoes_total{family=\"ipv6\",result=\"lost\",target=\"2001:db8::1\"}", 1},
      {"vantor_echoes_total{family=\"ipv6\",result=\"reply\",target=\"2001:db8::1\"}", 0},
      {"vantor_speedtest_idle_round_trip_seconds", 0.01},
      {"vantor_speedtest_loaded_round_trip_seconds{direction=\"download\",probe=\"echo\","
       "stat=\"p90\"}",
       0.055},
      {"vantor_speedtest_loaded_round_trip_seconds{direction=\"download\",probe=\"connection\","
       "stat=\"p50\"}",
       0.05},
      {"vantor_speedtest_loaded_round_trip_seconds{direction=\"upload\",probe=\"echo\","
       "stat=\"p50\"}",
       0.03},
      // Nothing sampled on the upload's own connection.
      {"vantor_speedtest_loaded_round_trip_seconds{direction=\"upload\",probe=\"connection\","
       "stat=\"p50\"}",
       -1},
      {"vantor_speedtest_round_trips_per_minute", 1500},
      // 55 ms loaded against 10 ms idle adds 45 ms: grade B.
      {"vantor_speedtest_latency_grade{grade=\"B\"}", 4},
      {"vantor_family_down_periods_total{family=\"ipv6\"}", 1},
      {"vantor_family_downtime_seconds_total{family=\"ipv6\"}", 75},
      {"vantor_family_downtime_seconds_total{family=\"ipv4\"}", 0},
  };
  // The comparison is exact, so a time must be printed as a short decimal such as 0.055, without
  // digits left over from converting milliseconds.
  for (const TCase &C : Cases)
    EXPECT_EQ(Sample(Body, C.Series), C.Value) << C.Series << "\n" << Body;
  EXPECT_GT(Sample(Body, "vantor_speedtest_last_success_timestamp_seconds"), 1.7e9);
  // A later speed test that measured no latency leaves none of the earlier one's.
  M.NoteResponsiveness(std::nullopt);
  const std::string After = M.Scrape();
  // The value -1 means that the series is gone altogether. A latency left at its old figure, or
  // set to 0, would fail.
  for (const char *Gone :
       {"vantor_speedtest_idle_round_trip_seconds", "vantor_speedtest_latency_grade{grade=\"B\"}",
        "vantor_speedtest_round_trips_per_minute"})
    EXPECT_EQ(Sample(After, Gone), -1) << Gone;
}

// The ready-made rules and dashboard: promtool's unit tests of the rules pass, and
// the dashboard's queries are recording rules that name only exported metrics. The
// exported families are those of a running agent's scrape and, for the ones that
// appear only after an event (a successful speed test) or with path probing on, of this
// process's figures after one event of each kind.
TEST(PrometheusRules, RulesPassTheirTestsAndTheDashboardNamesOnlyExportedMetrics) {
  // Both programs below work on rules or metrics that need promtool in the first case, so the skip
  // comes before an agent is started.
  if (!HavePromtool())
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const int Port = FreeTcpPort();
  TAgentProcess Agent(MetricsAgent(Port));
  Agent.Start();
  TScrape Running;
  // Running starts out empty and reads as -1, so the loop always sleeps once before its first
  // scrape.
  for (int Try = 0; Try < 100 && Sample(Running.Body, "vantor_connection_up") < 0; ++Try) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Running = Scrape(Port);
  }
  TAgentMetrics &M = AgentMetrics();
  M.NoteSpeedTest({2000, 1500}, {9000, 8000});
  TResponsiveness Loaded;
  Loaded.Idle = 10;
  Loaded.Download = {{20, 40, 55}, {10, 50, 60}};
  Loaded.Upload = {{20, 30, 45}, {10, 35, 50}};
  Loaded.Rpm = 1500;
  M.NoteResponsiveness(Loaded);
  // The agent's tests probe no path: a layer's state comes from this process's figures.
  M.SetStateSource([] {
    // A single layer in the list is enough to make the families of the path layers appear in the
    // scrape.
    TMetricsStates States;
    States.Layers = {{4, TPathLayer::Gateway, 1}};
    return States;
  });
  TTempDir Dir;
  // M is scraped while the state source above is still set, otherwise the layer families would be
  // missing. The joined text repeats families that both processes export, so it serves to look up
  // names and is not one valid exposition.
  const std::string ScrapeFile = Dir.WriteFile("scrape.txt", Running.Body + M.Scrape());
  // The figures outlive this test, so the source is cleared to keep the made-up layer out of later
  // scrapes in this process.
  M.SetStateSource({});
  const std::string Source = VTR_SOURCE_DIR;
  std::string Output;
  EXPECT_EQ(
      RunProgram({"promtool", "test", "rules", Source + "/tests/packaging/vantor.rules.test.yml"},
                 &Output),
      0)
      << Output;
  EXPECT_EQ(RunProgram({"python3", Source + "/tests/packaging/check-dashboard.py",
                        Source + "/packaging/prometheus/vantor.rules.yml",
                        Source + "/packaging/prometheus/vantor-dashboard.json", ScrapeFile},
                       &Output),
            0)
      << Output;
}

namespace {

// A program started in the background and stopped with SIGTERM by the destructor.
class TBackgroundProgram {
public:
  explicit TBackgroundProgram(const std::vector<std::string> &Argv, const std::string &LogFile) {
    FPid = fork();
    if (FPid == 0) {
      // Both output streams go to the same file, so messages and errors stay in the order they
      // were written and out of the test's own output.
      const int Log = open(LogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(Log, STDOUT_FILENO);
      dup2(Log, STDERR_FILENO);
      // execvp expects an array of mutable pointers that ends with a null pointer. The pointers
      // lead into the strings of Argv, which the child holds as its own copy until the new program
      // replaces it; exec does not write to them.
      std::vector<char *> Args;
      for (const std::string &Arg : Argv)
        Args.push_back(const_cast<char *>(Arg.c_str()));
      Args.push_back(nullptr);
      execvp(Args[0], Args.data());
      // Reached only when execvp failed. _exit skips exit handlers and the flushing of buffers
      // copied from the parent, which would otherwise act a second time in the child. 127 is the
      // shell's code for a command that was not found.
      _exit(127);
    }
  }
  ~TBackgroundProgram() {
    // After a failed fork FPid is -1, and kill with -1 would signal every process the user is
    // allowed to signal.
    if (FPid <= 0)
      return;
    kill(FPid, SIGTERM);
    // Waiting reaps the child and makes sure it has ended before objects declared earlier, such as
    // the directory it writes to, are destroyed.
    waitpid(FPid, nullptr, 0);
  }
  // A copy would signal and wait for the same process a second time.
  TBackgroundProgram(const TBackgroundProgram &) = delete;
  TBackgroundProgram &operator=(const TBackgroundProgram &) = delete;

private:
  pid_t FPid = -1;
};

// The samples of an instant query of Prometheus' HTTP API, by "instance" label.
std::map<std::string, double> Query(int Port, const std::string &PromQL) {
  std::string Output;
  // With -G the encoded expression goes into the URL of a GET request, so braces, quotes and
  // blanks in PromQL need no care from the caller.
  RunProgram({"curl", "-s", "-G", "--data-urlencode", "query=" + PromQL,
              "http://127.0.0.1:" + std::to_string(Port) + "/api/v1/query"},
             &Output);
  std::map<std::string, double> Samples;
  // The false makes bad input a discarded value instead of an exception. While Prometheus is still
  // starting, the output is empty and the caller gets an empty map, which lets it poll.
  const nlohmann::json Answer = nlohmann::json::parse(Output, nullptr, false);
  if (Answer.is_discarded() || Answer.value("status", "") != "success")
    return Samples;
  // A sample's value is a pair of timestamp and number, the number written as a string, hence stod
  // on element 1. Results without an instance label, such as a total over all agents, land under
  // the empty key, and of several with the same instance the last one stays.
  for (const auto &Result : Answer["data"]["result"])
    Samples[Result["metric"].value("instance", "")] =
        std::stod(Result["value"][1].get<std::string>());
  return Samples;
}

// A test certificate authority in Dir (ca.pem) and a certificate it signed for
// 127.0.0.1 (agent.pem, agent.key), as a site's own authority would issue them.
void MakeTestAuthority(TTempDir &Dir) {
  // -nodes leaves the keys unencrypted, so neither openssl nor the agent has to ask for a
  // passphrase.
  const std::vector<std::string> NewKey = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  // Throws instead of using an ASSERT, which would only leave this helper and let the test go on
  // without certificates.
  auto Run = [](std::vector<std::string> Argv) {
    std::string Output;
    if (RunProgram(Argv, &Output) != 0)
      throw std::runtime_error("openssl failed: " + Output);
  };
  std::vector<std::string> Ca = {"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=Test CA"};
  Ca.insert(Ca.end(), NewKey.begin(), NewKey.end());
  Ca.insert(Ca.end(), {"-keyout", Dir.File("ca.key"), "-out", Dir.File("ca.pem")});
  Run(Ca);
  std::vector<std::string> Request = {"openssl", "req", "-new", "-subj", "/CN=127.0.0.1"};
  Request.insert(Request.end(), NewKey.begin(), NewKey.end());
  Request.insert(Request.end(), {"-keyout", Dir.File("agent.key"), "-out", Dir.File("agent.csr")});
  Run(Request);
  // The address must be in the subjectAltName, because Prometheus, as a Go program, does not look
  // at the common name when it checks a certificate. The signing needs the authority's files and
  // the request, so it comes last.
  Run({"openssl", "x509", "-req", "-days", "2", "-in", Dir.File("agent.csr"), "-CA",
       Dir.File("ca.pem"), "-CAkey", Dir.File("ca.key"), "-CAcreateserial", "-extfile",
       Dir.WriteFile("agent.ext", "subjectAltName=IP:127.0.0.1\n"), "-out", Dir.File("agent.pem")});
}

// The metadata Prometheus keeps of a metric per instance ("type", "unit" and "help").
std::map<std::string, nlohmann::json> Metadata(int Port, const std::string &Metric) {
  std::string Output;
  RunProgram({"curl", "-s", "-G", "--data-urlencode", "metric=" + Metric,
              "http://127.0.0.1:" + std::to_string(Port) + "/api/v1/targets/metadata"},
             &Output);
  std::map<std::string, nlohmann::json> Found;
  const nlohmann::json Answer = nlohmann::json::parse(Output, nullptr, false);
  // An answer that is no JSON or reports an error gives an empty map, which the caller's check of
  // the instance then catches.
  if (!Answer.is_discarded() && Answer.value("status", "") == "success")
    for (const auto &Entry : Answer["data"])
      Found[Entry["target"].value("instance", "")] = Entry;
  return Found;
}

} // namespace

// Prometheus itself scrapes two agents, one over plain HTTP and one over HTTPS with a
// password, negotiates OpenMetrics and evaluates the rules; what its API answers
// agrees with each agent's database.
TEST(PrometheusScrape, TwoAgentsAgreeWithTheirDatabases) {
  if (RunProgram({"sh", "-c", "command -v prometheus"}) != 0)
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  TTempDir Dir;
  // The certificates must exist before AgentB starts, as its settings name them.
  MakeTestAuthority(Dir);
  const std::string PasswordFile = Dir.WriteFile("metrics.password", "scrape-secret\n");
  ASSERT_EQ(chmod(PasswordFile.c_str(), 0600), 0);
  const int PortA = FreeTcpPort(), PortB = FreeTcpPort();
  TAgentProcess AgentA(MetricsAgent(PortA)),
      AgentB(MetricsAgent(PortB, "password_file = \"" + PasswordFile + "\"\ntls_cert = \"" +
                                     Dir.File("agent.pem") + "\"\ntls_key = \"" +
                                     Dir.File("agent.key") + "\"\n"));
  AgentA.Start();
  AgentB.Start();
  const std::string A = "127.0.0.1:" + std::to_string(PortA);
  const std::string B = "127.0.0.1:" + std::to_string(PortB);
  // The HTTPS endpoint answers nothing in plain HTTP.
  EXPECT_EQ(Scrape(PortB).Status, 0);
  EXPECT_EQ(Scrape(PortB, {"prometheus", "scrape-secret", "", Dir.File("ca.pem")}).Status, 200);
  const std::string Source = VTR_SOURCE_DIR;
  // The intervals of one second keep the wait below short. Prometheus labels each target's samples
  // with its address as instance, so A and B are the keys in all results of Query and Metadata.
  const std::string Config = Dir.WriteFile(
      "prometheus.yml", "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                        "rule_files: [\"" +
                            Source + "/packaging/prometheus/vantor.rules.yml\"]\n" +
                            "scrape_configs:\n"
                            "  - job_name: vantor\n"
                            "    static_configs: [{targets: [\"" +
                            A +
                            "\"]}]\n"
                            "  - job_name: vantor-tls\n"
                            "    scheme: https\n"
                            "    tls_config: {ca_file: \"" +
                            Dir.File("ca.pem") +
                            "\"}\n"
                            "    basic_auth: {username: prometheus, password_file: \"" +
                            PasswordFile +
                            "\"}\n"
                            "    static_configs: [{targets: [\"" +
                            B + "\"]}]\n");
  const int WebPort = FreeTcpPort();
  // Declared after Dir and the agents and so destroyed before them: Prometheus has ended before
  // its storage and log directory goes away.
  TBackgroundProgram Prometheus({"prometheus", "--config.file=" + Config,
                                 "--storage.tsdb.path=" + Dir.File("tsdb"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(WebPort)},
                                Dir.File("prometheus.log"));
  std::map<std::string, double> Up;
  // The query asks for a recorded series, so two results show that both agents were scraped and
  // that the rules were evaluated. The "== 1" drops agents whose connection is not up. The wait
  // allows 300 times 100 ms plus the time of the queries.
  for (int Try = 0; Try < 300 && Up.size() < 2; ++Try) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Up = Query(WebPort, "instance:vantor_connection_up:max == 1");
  }
  ASSERT_EQ(Up.size(), 2u) << "Prometheus did not scrape both agents";
  // Taken before the databases are read, and the order matters: the stored count can then only be
  // ahead. With 3 cycles here, 3 or 4 stored ones pass.
  const auto Cycles = Query(WebPort, "vantor_ping_cycles_total{result=\"good\"}");
  for (const auto &[Instance, Agent] :
       {std::pair<std::string, TAgentProcess *>{A, &AgentA}, {B, &AgentB}}) {
    // SUM over an empty table is NULL; COALESCE turns it into 0, so stoi gets a number.
    const int Stored = std::stoi(TSQLiteReader(Agent->DatabasePath())
                                     .Value("SELECT COALESCE(SUM(PING_COUNT), 0) FROM UPTIME"));
    // Without this check a missing instance would make at() below throw instead of naming the
    // instance.
    ASSERT_TRUE(Cycles.count(Instance)) << Instance;
    // A cycle may have been stored after the last scrape, never before it.
    EXPECT_LE(Cycles.at(Instance), Stored) << Instance;
    EXPECT_GE(Cycles.at(Instance), Stored - 1) << Instance;
    EXPECT_GE(Cycles.at(Instance), 1) << Instance;
  }
  // The count runs over all agents and has no instance label, so its one sample has the empty key.
  EXPECT_EQ(Query(WebPort, "vantor:lines_down:count"), (std::map<std::string, double>{{"", 0}}));
  EXPECT_EQ(Query(WebPort, "vantor_build_info").size(), 2u);
  // The minimum over the families of an agent is 1 only if IPv4 and IPv6 are both up.
  EXPECT_EQ(Query(WebPort, "min by (instance) (vantor_family_up)"),
            (std::map<std::string, double>{{A, 1}, {B, 1}}));
  // Units and info families come only with OpenMetrics: Prometheus asked for it and got it.
  for (const auto &[Metric, Key, Value] : {std::tuple<std::string, std::string, std::string>{
                                               "vantor_echo_round_trip_seconds", "unit", "seconds"},
                                           {"vantor_build", "type", "info"},
                                           {"vantor_ping_cycles", "type", "counter"}}) {
    // The metric is asked for by its family name, which for the counter and the info metric lacks
    // the _total and _info of the samples.
    const auto Found = Metadata(WebPort, Metric);
    for (const std::string &Instance : {A, B}) {
      ASSERT_TRUE(Found.count(Instance)) << Metric << " of " << Instance;
      EXPECT_EQ(Found.at(Instance).value(Key, ""), Value) << Metric << " of " << Instance;
    }
  }
}
