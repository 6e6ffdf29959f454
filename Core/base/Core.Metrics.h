#pragma once

// The figures the agent exports to Prometheus. The workers count into the one
// process-wide instance (AgentMetrics()) as they measure; the metrics endpoint
// adds what is read at scrape time (connection state, ongoing downtime, mail
// queue) from the source the agent installs and serialises everything in the
// Prometheus text format. Every Note* call is cheap and thread-safe, and counting
// goes on whether an endpoint runs or not.

#include "Common.Alerts.h"
#include "Core.Measurements.h"
#include "Core.Path.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The figures that are states rather than events, read on every scrape.
struct TMetricsStates {
  TConnState Connection = csNone; // csNone: unknown or uptime monitoring off
  int DownSeconds = 0;            // length of the running down period; 0 while up
  struct TFamily {
    int Family = 4;            // 4 or 6
    TConnState State = csNone; // csNone: not known yet
    int DownSeconds = 0;       // length of the family's running down period
  };
  std::vector<TFamily> Families; // the families that have targets
  // The path's layers that are known or stated unknown: 1 answers, 0 silent, -1 unknown
  // or not probed.
  struct TLayer {
    int Family = 4; // 4 or 6
    TPathLayer Layer = TPathLayer::Gateway;
    int State = -1;
  };
  std::vector<TLayer> Layers;
  size_t MailQueued = 0;    // alert e-mails waiting to be sent
  size_t WebhookQueued = 0; // webhook notices waiting to be posted
};

class TAgentMetrics {
public:
  using TStateSource = std::function<TMetricsStates()>;

  TAgentMetrics();
  ~TAgentMetrics();
  TAgentMetrics(const TAgentMetrics &) = delete;
  TAgentMetrics &operator=(const TAgentMetrics &) = delete;

  // One echo that went out: Replied with its round trip, or lost.
  void NoteEcho(const std::string &Target, int Family, bool Replied, uint32_t RoundTripMs);
  void NoteCycle(bool Good);
  void NoteDownPeriodEnded(int64_t Seconds);
  // Seconds of ended outages the fault locator put at Verdict (a verdict key).
  void NoteOutageSeconds(const char *Verdict, int64_t Seconds);
  void NoteSpeedTest(const TSpeedItem &Upload, const TSpeedItem &Download);
  void NoteSpeedTestFailed();
  // The latency of the last successful speed test; empty when it measured none.
  void NoteResponsiveness(const std::optional<TResponsiveness> &Value);
  // Family 4 or 6 had no answer from any of its targets for Seconds.
  void NoteFamilyDownPeriodEnded(int Family, int64_t Seconds);
  void NoteAlertFired(TAlertType Type);
  void NoteMailSent();
  void NoteMailFailed();
  // Reason: "refused", "expired" or "hourly_limit".
  void NoteMailDropped(const char *Reason);

  // Webhook notices, counted like the alert e-mails; Reason as for NoteMailDropped.
  void NoteWebhookSent();
  void NoteWebhookFailed();
  void NoteWebhookDropped(const char *Reason);

  // Called on every scrape (on the scraping thread) for the states; without one every
  // state is unknown or zero. An empty Source removes it: once this returns, the old
  // one is not called again.
  void SetStateSource(TStateSource Source);

  // The figures of the running agent in the Prometheus text format (version 0.0.4),
  // or in the OpenMetrics text format (version 1.0.0).
  std::string Scrape(bool OpenMetrics = false);

private:
  // Reads the figures that are states rather than events.
  void CollectStates();
  void CollectFamilies(const std::vector<TMetricsStates::TFamily> &Families);
  void CollectLayers(const std::vector<TMetricsStates::TLayer> &Layers);
  // Replaces the gauges of the last speed test's latency by those of Value.
  void SetResponsiveness(const TResponsiveness &Value);

  std::shared_ptr<prometheus::Registry> FRegistry;
  prometheus::Family<prometheus::Counter> &FEchoes;
  prometheus::Family<prometheus::Histogram> &FRoundTrips;
  prometheus::Family<prometheus::Counter> &FCycles;
  prometheus::Counter &FDownPeriods;
  prometheus::Counter &FDowntime;
  prometheus::Gauge &FDownNow;
  prometheus::Family<prometheus::Gauge> &FConnectionUp;
  prometheus::Family<prometheus::Counter> &FSpeedTests;
  prometheus::Family<prometheus::Gauge> &FSpeed;
  prometheus::Gauge &FSpeedTestTime;
  prometheus::Family<prometheus::Gauge> &FIdleRoundTrip;
  prometheus::Family<prometheus::Gauge> &FLoadedRoundTrip;
  prometheus::Family<prometheus::Gauge> &FRoundTripsPerMinute;
  prometheus::Family<prometheus::Gauge> &FGrade;
  prometheus::Family<prometheus::Gauge> &FFamilyUp;
  prometheus::Family<prometheus::Gauge> &FFamilyDownNow;
  prometheus::Family<prometheus::Counter> &FFamilyDownPeriods;
  prometheus::Family<prometheus::Counter> &FFamilyDowntime;
  prometheus::Family<prometheus::Counter> &FAlerts;
  prometheus::Gauge &FMailQueued;
  prometheus::Family<prometheus::Counter> &FMailSends;
  prometheus::Family<prometheus::Counter> &FMailDropped;
  prometheus::Family<prometheus::Counter> *FOutageSeconds = nullptr;

  std::mutex FSourceLock; // guards FStateSource; held while it is called
  TStateSource FStateSource;
  std::mutex FLock; // guards the maps below and the state gauges
  struct TTargetSeries {
    prometheus::Histogram *RoundTrip;
    prometheus::Counter *Replies;
    prometheus::Counter *Lost;
  };
  std::map<std::pair<std::string, int>, TTargetSeries> FTargets; // by address and family
  prometheus::Gauge *FConnectionUpNow = nullptr;                 // present while the state is known
  // Per family (IPv4, IPv6): present while the family has targets and a known state.
  prometheus::Gauge *FFamilyUpNow[2] = {};
  prometheus::Gauge *FFamilyDownSecondsNow[2] = {};
  // The series of the last speed test's latency, removed when the next one replaces them.
  std::vector<std::pair<prometheus::Family<prometheus::Gauge> *, prometheus::Gauge *>>
      FResponsiveness;

  // The webhook notices' series and the sources of both notice queues.
  struct TNoticeSeries;
  std::unique_ptr<TNoticeSeries> FNotices;
  // The path's layer states.
  struct TPathSeries;
  std::unique_ptr<TPathSeries> FPathSeries;
};

// The agent's figures, from first use to process end.
TAgentMetrics &AgentMetrics();
