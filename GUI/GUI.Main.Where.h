#pragma once

// Where the fault was: the agent's answers about the path to the Internet decoded for the
// console. XmlGetOutages gives the down and DNS-only periods of a period with their verdict
// (home network, provider, beyond the provider, not measured) and its shares; XmlGetPath the
// layers now and the running outage; XmlGetPathStats and XmlGetDnsStats the round trips and
// loss of each layer and each resolver. Plain values and their texts: the downtime list, the
// status column, the Path page and the provider report read them.

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TCommandReader;

// One period of an XmlGetOutages answer. Kind "down" matches the DOWNTIME row of the same
// Day and Started; "dns": the targets answered but no resolver did.
struct TOutageItem {
  QDate Day;
  QTime Started;
  std::string Kind;    // "down" or "dns"
  int Duration = 0;    // seconds
  std::string Verdict; // "home", "provider", "beyond", "dns", "unknown"
  // The seconds of the period under each verdict (they add up to Duration).
  int Home = 0, Provider = 0, Beyond = 0, Unknown = 0;
  std::string Reason; // why, in words ("router answers, provider's first hop silent")

  bool Dns() const { return Kind == "dns"; }
  QDateTime Moment() const;
};

// One hour with lost cycles, split like the periods (cycles).
struct TLossHour {
  QDate Day;
  int Hour = 0;
  int Home = 0, Provider = 0, Beyond = 0, Unknown = 0;
};

struct TOutageData {
  std::vector<TOutageItem> Outages; // oldest first
  std::vector<TLossHour> Hours;
};

// Reads an XmlGetOutages answer; a missing list throws.
TOutageData ReadOutageData(TCommandReader &Reader);

// One layer as the agent sees it now (XmlGetPath).
struct TPathLayerNow {
  int Family = 4;
  std::string Layer;   // "gateway" or "provider"
  std::string Address; // empty when not known
  std::string Source;  // "found" or "manual"
  std::string State;   // "answers", "silent", "no-echo", "unknown", "off"
  std::string Reason;
};

// The running outage: State "up", "down", "dns" or "none" (not measured).
struct TOutageNow {
  std::string State;
  std::string Verdict; // key, empty while up
  std::string Text;    // "router answers, provider's first hop silent"
};

struct TPathNow {
  std::vector<TPathLayerNow> Layers;
  TOutageNow Outage;
};

TPathNow ReadPathNow(TCommandReader &Reader);

// The verdict for people: "home network", "provider", "beyond the provider", "name
// resolution only", "not measured"; the key itself for one this console does not know.
std::string VerdictText(const std::string &Key);
// The Where cell of a period: "provider (router answers, provider's first hop silent)".
std::string WhereText(const TOutageItem &Item);
// Its tooltip: the shares of a mixed period ("provider 30 s, home network 10 s"); empty
// when one verdict held the whole period.
std::string WhereShares(const TOutageItem &Item);
// The status column while the line is down: "Line down: provider (router answers,
// provider's first hop silent)", "Line down: name resolution only (...)"; empty while up,
// and when the agent does not say.
std::string OutageStatusText(const TOutageNow &Outage);

// Round trips and loss of one layer or resolver, over the period or on one day.
struct TPathFigures {
  std::string Name;    // "Router (IPv4)", "Provider's first hop (IPv6)", "DNS 192.168.1.1"
  std::string Address; // the layer's address (the one that answered most)
  QDate Day;           // the day of a daily row; invalid for the period's
  int64_t Answered = 0;
  int64_t Lost = 0;
  std::optional<double> P50, P95; // ms; none when nothing answered

  // Lost as a percentage of all; none without any.
  std::optional<double> LossPercent() const;
};

// The Path page's data: per layer and per resolver the period's figures and the days'.
struct TPathStats {
  std::vector<TPathFigures> Rows; // layers first, then resolvers
  std::vector<TPathFigures> Days; // by Name, then day
  bool Empty() const { return Rows.empty() && Days.empty(); }
};

// "Router (IPv4)", "Provider's first hop (IPv6)".
std::string LayerName(const std::string &Layer, int Family);
// Add what an XmlGetPathStats and an XmlGetDnsStats answer say.
void ReadPathStats(TCommandReader &Reader, TPathStats &Stats);
void ReadDnsStats(TCommandReader &Reader, TPathStats &Stats);

// One row of the downtime list: a DOWNTIME period, with its verdict when the agent gave one,
// or a DNS-only period. Where is "—" when the agent does not say.
struct TDowntimeRow {
  QDateTime Moment;
  int Duration = 0;
  bool Dns = false;
  std::string Where;
  std::string Shares; // the tooltip of Where
};

class TDownItem;
// The rows of the list in time order: each down period with the verdict of the same day and
// start, and the DNS-only periods between them. Outages empty: the agent lacks them.
std::vector<TDowntimeRow> DowntimeRows(const std::vector<const TDownItem *> &Downs,
                                       const std::optional<std::vector<TOutageItem>> &Outages);
