/*
 * Turns what the agent measures into Prometheus series and renders them as text on request. Events
 * go straight into counters and histograms through the Note calls, while states are pulled from
 * the installed source at the start of a scrape and written to gauges just before the registry is
 * collected. Series that may vanish are tracked by pointer under FLock, so that an outdated gauge
 * is removed instead of keeping its last value. FSourceLock guards only the source, and this class
 * takes the two locks one after the other, not nested.
 */
#include "Core.Metrics.h"

#include "Common.Types.h"
#include "Core.Metrics.OpenMetrics.h"

#include <prometheus/text_serializer.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

using namespace prometheus;

namespace {

// Round trips are whole milliseconds; the buckets cover a LAN to a satellite link.
const Histogram::BucketBoundaries RoundTripBuckets = {
    0.001, 0.002, 0.005, 0.01, 0.015, 0.02, 0.03, 0.05, 0.075, 0.1, 0.15, 0.2, 0.3, 0.5, 0.75, 1};

// The texts are label values, so changing one starts a new series for scrapers. A type without a
// case here ends up as "unknown", which the constructor does not create in advance.
const char *AlertTypeLabel(TAlertType Type) {
  switch (Type) {
  case atUpload:
    return "upload";
  case atDownload:
    return "download";
  case atPingTime:
    return "ping_time";
  case atDowntime:
    return "downtime";
  case atLoadedLatency:
    return "loaded_latency";
  }
  return "unknown";
}

// Expects 4 or 6, not a socket constant: AF_INET6, which is 10 on Linux, would come out as "ipv4".
// NoteEcho gets socket constants and therefore makes its own comparison.
const char *FamilyLabel(int Family) {
  return Family == 6 ? "ipv6" : "ipv4";
}

// A grade as a number, best highest, so that rules can compare and aggregate it.
double GradeValue(const std::string &Grade) {
  // The position gives the value, so the order matters: "B" is at index 3 and yields 4, "A+" at
  // index 5 yields 6.
  static const char *const Grades[] = {"F", "D", "C", "B", "A", "A+"};
  for (size_t Index = 0; Index < std::size(Grades); ++Index)
    if (Grade == Grades[Index])
      return static_cast<double>(Index + 1);
  // A grade that is not in the table ranks below "F", which is 1.
  return 0;
}

// The registry owns the family; the returned reference holds as long as the registry lives, which
// is why the class can keep plain references.
Family<Counter> &CounterFamily(Registry &R, const char *Name, const char *Help) {
  return BuildCounter().Name(Name).Help(Help).Register(R);
}
Family<Gauge> &GaugeFamily(Registry &R, const char *Name, const char *Help) {
  return BuildGauge().Name(Name).Help(Help).Register(R);
}

} // namespace

// FRegistry is declared first in the class and so initialised before the families that register in
// it. Members that end in Add({}) are single series without labels and are exported as 0 from the
// start; the others are families whose series are added by label set.
TAgentMetrics::TAgentMetrics()
    : FRegistry(std::make_shared<Registry>()),
      FEchoes(CounterFamily(*FRegistry, "vantor_echoes_total",
                            "ICMP echoes sent to a ping target, by result (reply or lost)")),
      FRoundTrips(BuildHistogram()
                      .Name("vantor_echo_round_trip_seconds")
                      .Help("Round trip of answered ICMP echoes, per target and family")
                      .Register(*FRegistry)),
      FCycles(CounterFamily(*FRegistry, "vantor_ping_cycles_total",
                            "Ping cycles, by result: good (a target answered) or lost")),
      FDownPeriods(CounterFamily(*FRegistry, "vantor_down_periods_total",
                                 "Ended periods without connectivity")
                       .Add({})),
      FDowntime(CounterFamily(*FRegistry, "vantor_downtime_seconds_total",
                              "Length of the ended periods without connectivity")
                    .Add({})),
      FDownNow(GaugeFamily(*FRegistry, "vantor_down_seconds",
                           "Length of the current period without connectivity (0 while up)")
                   .Add({})),
      FConnectionUp(GaugeFamily(*FRegistry, "vantor_connection_up",
                                "1 while the last ping cycle had an answer, 0 while down; absent "
                                "before the first cycle and while uptime monitoring is off")),
      FSpeedTests(CounterFamily(*FRegistry, "vantor_speedtests_total",
                                "Speed tests, by result (success or failure)")),
      FSpeed(GaugeFamily(*FRegistry, "vantor_speedtest_bytes_per_second",
                         "Last successful speed test, by direction and statistic (avg, max)")),
      FSpeedTestTime(GaugeFamily(*FRegistry, "vantor_speedtest_last_success_timestamp_seconds",
                                 "When the last successful speed test ended (Unix time)")
                         .Add({})),
      FIdleRoundTrip(GaugeFamily(*FRegistry, "vantor_speedtest_idle_round_trip_seconds",
                                 "Median echo round trip just before the last successful speed "
                                 "test loaded the line")),
      FLoadedRoundTrip(GaugeFamily(
          *FRegistry, "vantor_speedtest_loaded_round_trip_seconds",
          "Round trip while the last successful speed test loaded the line, by direction, probe "
          "(echo: ICMP echoes to a ping target; connection: the loaded TCP connection's own) "
          "and statistic (p50, p90)")),
      FRoundTripsPerMinute(GaugeFamily(*FRegistry, "vantor_speedtest_round_trips_per_minute",
                                       "Responsiveness of the last successful speed test: round "
                                       "trips per minute the loaded line allows (RPM)")),
      FGrade(GaugeFamily(*FRegistry, "vantor_speedtest_latency_grade",
                         "Grade of the latency a full line adds in the last successful speed "
                         "test, as a number (A+ 6, A 5, B 4, C 3, D 2, F 1) with the grade "
                         "as a label")),
      FFamilyUp(GaugeFamily(*FRegistry, "vantor_family_up",
                            "1 while a target of the address family answered in the last cycle, "
                            "0 while none did; absent for a family without targets")),
      FFamilyDownNow(GaugeFamily(*FRegistry, "vantor_family_down_seconds",
                                 "Length of the address family's current period without an "
                                 "answer (0 while up)")),
      FFamilyDownPeriods(CounterFamily(*FRegistry, "vantor_family_down_periods_total",
                                       "Ended periods in which no target of the address family "
                                       "answered")),
      FFamilyDowntime(CounterFamily(*FRegistry, "vantor_family_downtime_seconds_total",
                                    "Length of the address family's ended periods without an "
                                    "answer")),
      FAlerts(CounterFamily(*FRegistry, "vantor_alerts_fired_total", "Alerts fired, by type")),
      FMailQueued(GaugeFamily(*FRegistry, "vantor_email_queued_messages",
                              "Alert e-mails waiting to be sent")
                      .Add({})),
      FMailSends(CounterFamily(*FRegistry, "vantor_email_sends_total",
                               "Attempts to hand an alert e-mail to the relay, by result")),
      FMailDropped(CounterFamily(*FRegistry, "vantor_email_dropped_total",
                                 "Alert e-mails given up, by reason")) {
  // The value stays 1; the information is in the version label, which queries can join to other
  // series.
  GaugeFamily(*FRegistry, "vantor_build_info", "Version of the running agent")
      .Add({{"version", GetAppVersion()}})
      .Set(1);
  // Every series of a fixed label set exists from the start, so that rate() and
  // increase() see their first increment.
  for (const char *Result : {"good", "lost"})
    FCycles.Add({{"result", Result}});
  // These label values must match the ones the Note methods use, or the series created here would
  // stay at 0 beside a second one that counts.
  for (const char *Result : {"success", "failure"})
    FSpeedTests.Add({{"result", Result}});
  // A new alert type needs an entry here as well as a case in AlertTypeLabel.
  for (TAlertType Type : {atUpload, atDownload, atPingTime, atDowntime, atLoadedLatency})
    FAlerts.Add({{"type", AlertTypeLabel(Type)}});
  for (const char *Result : {"sent", "failed"})
    FMailSends.Add({{"result", Result}});
  for (const char *Reason : {"refused", "expired", "hourly_limit"})
    FMailDropped.Add({{"reason", Reason}});
  // Only the counters are created in advance. The up and down gauges of a family wait for
  // CollectFamilies, since their absence has a meaning of its own.
  for (int Family : {4, 6}) {
    FFamilyDownPeriods.Add({{"family", FamilyLabel(Family)}});
    FFamilyDowntime.Add({{"family", FamilyLabel(Family)}});
  }
  FNotices = std::make_unique<TNoticeSeries>(*FRegistry);
  FOutageSeconds = &CounterFamily(*FRegistry, "vantor_outage_seconds_total",
                                  "Seconds of ended outages by where the fault was (home, "
                                  "provider, beyond, dns: name resolution only, unknown)");
  // The same keys that FaultVerdictKey returns.
  for (const char *Verdict : {"home", "provider", "beyond", "dns", "unknown"})
    FOutageSeconds->Add({{"verdict", Verdict}});
  // Registers the family alone; its gauges come and go in CollectLayers.
  FPathSeries = std::make_unique<TPathSeries>(*FRegistry);
}

// Defined out of line because the header only declares the types that FNotices and FPathSeries own
// and must delete.
TAgentMetrics::~TAgentMetrics() = default;

// Family is a socket constant here (AF_INET6 or another), unlike the 4 or 6 of the other methods.
// The first echo of a target creates its histogram and both counters together, so the lost count
// is there at 0 even if the first echo was answered; later echoes reach them through the pointers
// in FTargets.
void TAgentMetrics::NoteEcho(const std::string &Target, int Family, bool Replied,
                             uint32_t RoundTripMs) {
  std::lock_guard Lock(FLock);
  auto Found = FTargets.find({Target, Family});
  if (Found == FTargets.end()) {
    const Labels Series = {{"target", Target}, {"family", Family == AF_INET6 ? "ipv6" : "ipv4"}};
    // Copies the common labels and adds the result, which only the counters carry; the histogram
    // is labelled by target and family alone.
    auto WithResult = [&Series](const char *Result) {
      Labels Labelled = Series;
      Labelled["result"] = Result;
      return Labelled;
    };
    Found = FTargets
                .emplace(std::make_pair(Target, Family),
                         TTargetSeries{&FRoundTrips.Add(Series, RoundTripBuckets),
                                       &FEchoes.Add(WithResult("reply")),
                                       &FEchoes.Add(WithResult("lost"))})
                .first;
  }
  TTargetSeries &Series = Found->second;
  // A lost echo has no round trip, so RoundTripMs is ignored and the histogram holds answered
  // echoes only.
  if (!Replied) {
    Series.Lost->Increment();
    return;
  }
  Series.Replies->Increment();
  // Milliseconds to seconds: 23 becomes 0.023 and falls into the bucket that ends at 0.03.
  Series.RoundTrip->Observe(RoundTripMs / 1000.0);
}

// Add returns the existing series when the labels are already known, so this is a lookup, not a
// second series. The library does its own locking, hence no FLock here or in the similar methods
// below.
void TAgentMetrics::NoteCycle(bool Good) {
  FCycles.Add({{"result", Good ? "good" : "lost"}}).Increment();
}

// A counter must not fall, so a negative length adds 0 seconds while the period itself still
// counts: -5 gives one more period and no downtime.
void TAgentMetrics::NoteDownPeriodEnded(int64_t Seconds) {
  FDownPeriods.Increment();
  FDowntime.Increment(static_cast<double>(std::max<int64_t>(Seconds, 0)));
}

// Verdict becomes the label value as it is; a text other than the five keys from the constructor
// would open a new series.
void TAgentMetrics::NoteOutageSeconds(const char *Verdict, int64_t Seconds) {
  FOutageSeconds->Add({{"verdict", Verdict}})
      .Increment(static_cast<double>(std::max<int64_t>(Seconds, 0)));
}

// Overwrites the speeds of the previous test and stamps the time. The latency figures are not
// touched here; they come through NoteResponsiveness.
void TAgentMetrics::NoteSpeedTest(const TSpeedItem &Upload, const TSpeedItem &Download) {
  FSpeedTests.Add({{"result", "success"}}).Increment();
  FSpeed.Add({{"direction", "upload"}, {"stat", "avg"}}).Set(static_cast<double>(Upload.Avg));
  FSpeed.Add({{"direction", "upload"}, {"stat", "max"}}).Set(static_cast<double>(Upload.Max));
  FSpeed.Add({{"direction", "download"}, {"stat", "avg"}}).Set(static_cast<double>(Download.Avg));
  FSpeed.Add({{"direction", "download"}, {"stat", "max"}}).Set(static_cast<double>(Download.Max));
  FSpeedTestTime.SetToCurrentTime();
}

// Leaves the speed gauges and the timestamp alone, so they go on describing the last success.
void TAgentMetrics::NoteSpeedTestFailed() {
  FSpeedTests.Add({{"result", "failure"}}).Increment();
}

// Removes the old gauges before setting new ones, because the labels can differ from test to test:
// after a "B" followed by an "A", both grades would otherwise be exported. With an empty Value the
// old figures disappear and nothing replaces them.
void TAgentMetrics::NoteResponsiveness(const std::optional<TResponsiveness> &Value) {
  std::lock_guard Lock(FLock);
  // Remove destroys the gauge, so the pointers kept in the list are dead until clear() drops them.
  for (auto [Family, Series] : FResponsiveness)
    Family->Remove(Series);
  FResponsiveness.clear();
  if (Value)
    SetResponsiveness(*Value);
}

// The caller must hold FLock and have emptied FResponsiveness; locking again here would deadlock,
// as the mutex is not recursive. What was not measured gets no series rather than a misleading 0.
void TAgentMetrics::SetResponsiveness(const TResponsiveness &Value) {
  // Each gauge is recorded together with its family, since removing it later goes through the
  // family it belongs to.
  auto Set = [this](Family<Gauge> &Family, const Labels &Series, double Value) {
    Gauge &Added = Family.Add(Series);
    Added.Set(Value);
    FResponsiveness.emplace_back(&Family, &Added);
  };
  // Tests presence, not size: an idle round trip of 0 is still exported. The division turns
  // milliseconds into seconds.
  if (Value.Idle)
    Set(FIdleRoundTrip, {}, *Value.Idle / 1000);
  // Spread refers into Value without a copy, which is fine as the table lives only for this call.
  struct TProbe {
    const char *Direction, *Probe;
    const TLatencySpread &Spread;
  } const Probes[] = {{"download", "echo", Value.Download.Icmp},
                      {"download", "connection", Value.Download.Tcp},
                      {"upload", "echo", Value.Upload.Icmp},
                      {"upload", "connection", Value.Upload.Tcp}};
  for (const TProbe &P : Probes) {
    // A probe without samples has no percentiles to show. If all four have samples, the loop adds
    // eight gauges.
    if (P.Spread.Samples == 0)
      continue;
    Set(FLoadedRoundTrip, {{"direction", P.Direction}, {"probe", P.Probe}, {"stat", "p50"}},
        P.Spread.P50 / 1000);
    Set(FLoadedRoundTrip, {{"direction", P.Direction}, {"probe", P.Probe}, {"stat", "p90"}},
        P.Spread.P90 / 1000);
  }
  if (Value.Rpm > 0)
    Set(FRoundTripsPerMinute, {}, Value.Rpm);
  // The grade is both label and number: "A+" is exported with grade="A+" and the value 6.
  if (const std::string Grade = LatencyGrade(Value); !Grade.empty())
    Set(FGrade, {{"grade", Grade}}, GradeValue(Grade));
}

// Family is 4 or 6. A negative length is counted as in NoteDownPeriodEnded.
void TAgentMetrics::NoteFamilyDownPeriodEnded(int Family, int64_t Seconds) {
  const Labels Series = {{"family", FamilyLabel(Family)}};
  FFamilyDownPeriods.Add(Series).Increment();
  FFamilyDowntime.Add(Series).Increment(static_cast<double>(std::max<int64_t>(Seconds, 0)));
}

void TAgentMetrics::NoteAlertFired(TAlertType Type) {
  FAlerts.Add({{"type", AlertTypeLabel(Type)}}).Increment();
}

void TAgentMetrics::NoteMailSent() {
  FMailSends.Add({{"result", "sent"}}).Increment();
}

void TAgentMetrics::NoteMailFailed() {
  FMailSends.Add({{"result", "failed"}}).Increment();
}

// Reason is used unchecked as the label value, so it has to be one of those listed in the
// constructor.
void TAgentMetrics::NoteMailDropped(const char *Reason) {
  FMailDropped.Add({{"reason", Reason}}).Increment();
}

// Webhook notices ------------------------------------------------------------------

struct TAgentMetrics::TNoticeSeries {
  // Creates the fixed label sets at 0 for the same reason as the constructor of TAgentMetrics does
  // for mail.
  explicit TNoticeSeries(Registry &R)
      : WebhookQueued(
            GaugeFamily(R, "vantor_webhook_queued_notices", "Webhook notices waiting to be posted")
                .Add({})),
        WebhookSends(CounterFamily(R, "vantor_webhook_sends_total",
                                   "Attempts to post a webhook notice, by result")),
        WebhookDropped(CounterFamily(R, "vantor_webhook_dropped_total",
                                     "Webhook notices given up, by reason")) {
    for (const char *Result : {"sent", "failed"})
      WebhookSends.Add({{"result", Result}});
    for (const char *Reason : {"refused", "expired", "hourly_limit"})
      WebhookDropped.Add({{"reason", Reason}});
  }

  // References into the registry, which TAgentMetrics declares before FNotices and so destroys
  // after it.
  Gauge &WebhookQueued;
  Family<Counter> &WebhookSends;
  Family<Counter> &WebhookDropped;
};

// FNotices is set once in the constructor and not replaced, so it can be read without a lock.
void TAgentMetrics::NoteWebhookSent() {
  FNotices->WebhookSends.Add({{"result", "sent"}}).Increment();
}

void TAgentMetrics::NoteWebhookFailed() {
  FNotices->WebhookSends.Add({{"result", "failed"}}).Increment();
}

void TAgentMetrics::NoteWebhookDropped(const char *Reason) {
  FNotices->WebhookDropped.Add({{"reason", Reason}}).Increment();
}

// ----------------------------------------------------------------------------------

void TAgentMetrics::SetStateSource(TStateSource Source) {
  // CollectStates holds this lock during its call of the source, so a replacement waits until a
  // running call is over. For the same reason a source must not call SetStateSource itself.
  std::lock_guard Lock(FSourceLock);
  FStateSource = std::move(Source);
}

void TAgentMetrics::CollectStates() {
  TMetricsStates States;
  {
    std::lock_guard Lock(FSourceLock);
    // Without a source the defaults remain: the connection is csNone, the lists are empty and the
    // queues 0, so the calls below clear the optional gauges.
    if (FStateSource)
      States = FStateSource();
  }
  const TConnState State = States.Connection;
  // DownSeconds counts only while the state is csDown; in any other state 0 is exported, whatever
  // the source filled in.
  FDownNow.Set(State == csDown ? States.DownSeconds : 0);
  FMailQueued.Set(static_cast<double>(States.MailQueued));
  FNotices->WebhookQueued.Set(static_cast<double>(States.WebhookQueued));
  CollectFamilies(States.Families);
  CollectLayers(States.Layers);
  std::lock_guard Lock(FLock);
  // An unknown state is shown by the absence of the gauge, as a 0 would read as an outage. The
  // pointer is cleared because Remove destroys the gauge.
  if (State == csNone && FConnectionUpNow) {
    FConnectionUp.Remove(FConnectionUpNow);
    FConnectionUpNow = nullptr;
  } else if (State != csNone) {
    if (!FConnectionUpNow)
      FConnectionUpNow = &FConnectionUp.Add({});
    FConnectionUpNow->Set(State == csUp ? 1 : 0);
  }
}

struct TAgentMetrics::TPathSeries {
  explicit TPathSeries(Registry &R)
      : LayerState(GaugeFamily(R, "vantor_path_layer_state",
                               "1 while the layer of the path (the home router, the provider's "
                               "first hop) answered its last echo, 0 while silent, -1 while not "
                               "known or not probed; absent while path probing is off")) {}
  prometheus::Family<prometheus::Gauge> &LayerState;
  // Holds just the gauges now exported; the pointers belong to LayerState.
  std::map<std::pair<int, TPathLayer>, prometheus::Gauge *> Now; // by family and layer
};

// Works in two passes: first it removes the gauges whose layer is no longer listed, then it sets
// or creates the listed ones. If Now holds the gateway of 4 and of 6 and Layers names only that of
// 4, the gauge of 6 goes; an empty list removes them all.
void TAgentMetrics::CollectLayers(const std::vector<TMetricsStates::TLayer> &Layers) {
  std::lock_guard Lock(FLock);
  auto &Now = FPathSeries->Now;
  // The loop header does not advance, since erase already returns the next entry.
  for (auto Series = Now.begin(); Series != Now.end();) {
    const bool Kept = std::any_of(Layers.begin(), Layers.end(), [&](const auto &Layer) {
      return std::pair{Layer.Family, Layer.Layer} == Series->first;
    });
    if (Kept) {
      ++Series;
      continue;
    }
    // Must come before the erase, which drops the only pointer to the gauge.
    FPathSeries->LayerState.Remove(Series->second);
    Series = Now.erase(Series);
  }
  for (const TMetricsStates::TLayer &Layer : Layers) {
    // A missing key is inserted with a null pointer, and the reference lets the assignment below
    // store the new gauge in the map.
    prometheus::Gauge *&Gauge = Now[{Layer.Family, Layer.Layer}];
    // The family label is "4" or "6" in this series, not "ipv4" or "ipv6" as in the others.
    if (!Gauge)
      Gauge = &FPathSeries->LayerState.Add(
          {{"family", Layer.Family == 6 ? "6" : "4"}, {"layer", PathLayerKey(Layer.Layer)}});
    Gauge->Set(Layer.State);
  }
}

// Goes through both families rather than the given list, so that one missing from the list loses
// its gauges.
void TAgentMetrics::CollectFamilies(const std::vector<TMetricsStates::TFamily> &Families) {
  std::lock_guard Lock(FLock);
  for (int Family : {4, 6}) {
    // Index into the arrays per family: 0 for IPv4, 1 for IPv6.
    const size_t Slot = Family == 6;
    auto Found = std::find_if(Families.begin(), Families.end(),
                              [Family](const auto &State) { return State.Family == Family; });
    const bool Known = Found != Families.end() && Found->State != csNone;
    if (!Known) {
      // The two gauges of a family are created and removed together, so testing one pointer covers
      // both.
      if (FFamilyUpNow[Slot]) {
        FFamilyUp.Remove(FFamilyUpNow[Slot]);
        FFamilyDownNow.Remove(FFamilyDownSecondsNow[Slot]);
        FFamilyUpNow[Slot] = FFamilyDownSecondsNow[Slot] = nullptr;
      }
      continue;
    }
    if (!FFamilyUpNow[Slot]) {
      FFamilyUpNow[Slot] = &FFamilyUp.Add({{"family", FamilyLabel(Family)}});
      FFamilyDownSecondsNow[Slot] = &FFamilyDownNow.Add({{"family", FamilyLabel(Family)}});
    }
    // A known state other than csUp counts as down and exports its DownSeconds.
    const bool Up = Found->State == csUp;
    FFamilyUpNow[Slot]->Set(Up ? 1 : 0);
    FFamilyDownSecondsNow[Slot]->Set(Up ? 0 : Found->DownSeconds);
  }
}

// The states must be written before Collect, which takes a snapshot of the registry; the other way
// round the output would show those of the previous scrape.
std::string TAgentMetrics::Scrape(bool OpenMetrics) {
  CollectStates();
  const std::vector<MetricFamily> Families = FRegistry->Collect();
  return OpenMetrics ? TOpenMetricsSerializer().Serialize(Families)
                     : TextSerializer().Serialize(Families);
}

TAgentMetrics &AgentMetrics() {
  // Created on the first call; the language makes this initialisation thread-safe, so workers may
  // race for it.
  static TAgentMetrics Metrics;
  return Metrics;
}
