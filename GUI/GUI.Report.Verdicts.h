#pragma once

// The provider report's account of where the outages were: the down periods and the
// DNS-only periods of the period counted, with their minutes, by the agent's verdict, and
// the contract judged on the provider's share. The provider's share are the outages with
// the verdict "provider" (its access network: the router answered, its first hop did not)
// or "beyond" (its upstream: every target silent while its first hop answered); outages
// in the home network are left out; "not measured" and DNS-only periods are shown apart
// and not counted against the provider.

#include "GUI.Main.Where.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <optional>
#include <string>
#include <vector>

// One downtime of the report.
struct TDowntimeFigures {
  QDateTime Start;
  int Duration = 0;  // seconds
  std::string Where; // where the fault was; empty when the agent does not say
  QDateTime End() const { return Start.addSecs(Duration); }
};

// One line of the table: the outages of one verdict.
struct TVerdictCount {
  std::string Key; // "home", "provider", "beyond", "unknown", "dns"
  int Outages = 0;
  int64_t Seconds = 0;
  bool AgainstProvider() const { return Key == "provider" || Key == "beyond"; }
};

struct TVerdictFigures {
  // False against an agent that gives no verdicts: the report shows "—".
  bool Known = false;
  std::vector<TVerdictCount> ByVerdict; // home, provider, beyond, unknown, dns
  int ProviderOutages = 0;
  int64_t ProviderSeconds = 0;
  int64_t ProviderLongest = 0;
  int64_t PeriodSeconds = 0; // from the period's start to its end or the report's making
  // 100 × (1 − ProviderSeconds ÷ PeriodSeconds); none without time.
  std::optional<double> ProviderAvailabilityPercent;
  // The DNS-only periods, in order of time.
  std::vector<TOutageItem> DnsPeriods;
  // The lost cycles of the hours with loss, by where: home, provider, beyond, unknown.
  int LossHours = 0;
  int64_t LostCycles[4] = {0, 0, 0, 0};
};

// Counts the outages of From to To (both included) up to Now; Downtimes (the DOWNTIME rows of
// the period) get their Where text, and those without a verdict count as "not measured".
TVerdictFigures ComputeVerdictFigures(QDate From, QDate To, const QDateTime &Now,
                                      const std::optional<std::vector<TOutageItem>> &Outages,
                                      std::vector<TDowntimeFigures> &Downtimes);

// Adds the split of the lost cycles of the hours From to To (an agent that locates faults).
void AddLossHours(TVerdictFigures &Figures, QDate From, QDate To,
                  const std::vector<TLossHour> &Hours);

// The report's parts, as HTML: the summary's rows, the section "Where the outages were"
// and the paragraph of the method section that states the rule.
QString VerdictSummaryRowsHtml(const TVerdictFigures &Figures);
QString VerdictSectionHtml(const TVerdictFigures &Figures);
QString VerdictMethodHtml(const TVerdictFigures &Figures);
