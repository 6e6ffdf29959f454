/*
 * Decodes the agent's path and outage answers into plain structs and turns those into display
 * text. The readers walk a list with ForEachItem and fill one struct per item; ReadPathStats and
 * ReadDnsStats add to the TPathStats they are given, so the caller's order decides the order of
 * the rows. The outage texts share VerdictText, so a verdict reads alike in the list, its tooltip
 * and the status text. DowntimeRows joins the decoded outages with down periods that were loaded
 * separately.
 */
#include "GUI.Main.Where.h"

#include "Common.Streaming.h"
#include "Common.Types.h"
#include "GUI.Main.Period.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace {

// Runs Read once per child, with the reader placed on that child. The outer guard restores the
// caller's position and the inner one the list's, without which SelectChild would look for item 1
// inside item 0.
void ForEachItem(TCommandReader &Reader, const char *List, const std::function<void()> &Read) {
  TXMLPushGuard Guard(Reader);
  Reader.SelectNode(List);
  const int Count = Reader.ChildCount();
  for (int K = 0; K < Count; ++K) {
    TXMLPushGuard ItemGuard(Reader);
    Reader.SelectChild(K);
    Read();
  }
}

// Counts travel as numbers that may pass 32 bits over a long period.
int64_t ReadCount(TCommandReader &Reader, const char *Name) {
  // Rounds rather than truncates, so a float a hair under 5000 still gives 5000.
  return std::llround(Reader.ReadFloat(Name));
}

// A percentile the agent leaves out when nothing answered.
std::optional<double> ReadPercentile(TCommandReader &Reader, const char *Name, int64_t Answered) {
  if (Answered <= 0 || !Reader.HasValue(Name))
    return std::nullopt;
  return Reader.ReadFloat(Name);
}

void ReadFigures(TCommandReader &Reader, TPathFigures &Figures) {
  // Answered comes first because both percentiles are left out when it is 0. The loss count is
  // taken from "failed" where present and from "lost" otherwise.
  Figures.Answered = ReadCount(Reader, "answered");
  Figures.Lost = ReadCount(Reader, Reader.HasValue("failed") ? "failed" : "lost");
  Figures.P50 = ReadPercentile(Reader, "p50", Figures.Answered);
  Figures.P95 = ReadPercentile(Reader, "p95", Figures.Answered);
}

std::string ResolverName(const std::string &Address) {
  return "DNS " + Address;
}

} // namespace

QDateTime TOutageItem::Moment() const {
  return LocalDateTime(Day, Started);
}

TOutageData ReadOutageData(TCommandReader &Reader) {
  TOutageData Data;
  ForEachItem(Reader, "outages", [&] {
    TOutageItem Item;
    Item.Day = ToQDate(Reader.ReadDate("day"));
    Item.Started = ToQTime(Reader.ReadTime("started"));
    Item.Kind = Reader.ReadString("kind");
    Item.Duration = Reader.ReadInteger("duration");
    Item.Verdict = Reader.ReadString("verdict");
    Item.Home = Reader.ReadInteger("home");
    Item.Provider = Reader.ReadInteger("provider");
    Item.Beyond = Reader.ReadInteger("beyond");
    Item.Unknown = Reader.ReadInteger("unknown");
    Item.Reason = Reader.ReadString("reason");
    Data.Outages.push_back(std::move(Item));
  });
  // The outages list is required, while an answer without hours is accepted and leaves Hours
  // empty.
  if (Reader.HasValue("hours")) {
    ForEachItem(Reader, "hours", [&] {
      TLossHour Hour;
      Hour.Day = ToQDate(Reader.ReadDate("day"));
      Hour.Hour = Reader.ReadInteger("hour");
      Hour.Home = Reader.ReadInteger("home");
      Hour.Provider = Reader.ReadInteger("provider");
      Hour.Beyond = Reader.ReadInteger("beyond");
      Hour.Unknown = Reader.ReadInteger("unknown");
      Data.Hours.push_back(Hour);
    });
  }
  return Data;
}

TPathNow ReadPathNow(TCommandReader &Reader) {
  TPathNow Now;
  if (Reader.HasValue("path"))
    ForEachItem(Reader, "path", [&] {
      TPathLayerNow Layer;
      // Values other than 6, 0 included, count as IPv4.
      Layer.Family = Reader.ReadInteger("family") == 6 ? 6 : 4;
      Layer.Layer = Reader.ReadString("layer");
      Layer.Address = Reader.ReadString("address");
      Layer.Source = Reader.ReadString("source");
      Layer.State = Reader.ReadString("state");
      Layer.Reason = Reader.ReadString("reason");
      Now.Layers.push_back(std::move(Layer));
    });
  TXMLPushGuard Guard(Reader);
  // With no outage node the state stays empty, and OutageStatusText then returns an empty text.
  if (Reader.TrySelectNode("outage")) {
    Now.Outage.State = Reader.ReadString("state");
    Now.Outage.Verdict = Reader.ReadString("verdict");
    Now.Outage.Text = Reader.ReadString("text");
  }
  return Now;
}

std::string VerdictText(const std::string &Key) {
  static const std::pair<const char *, const char *> Texts[] = {{"home", "home network"},
                                                                {"provider", "provider"},
                                                                {"beyond", "beyond the provider"},
                                                                {"dns", "name resolution only"},
                                                                {"unknown", "not measured"}};
  for (const auto &[K, Text] : Texts)
    if (Key == K)
      return Text;
  return Key;
}

std::string WhereText(const TOutageItem &Item) {
  // The kind outranks the verdict: a DNS-only period reads "name resolution only" whatever Verdict
  // holds.
  const std::string Verdict = VerdictText(Item.Dns() ? "dns" : Item.Verdict);
  return Item.Reason.empty() ? Verdict : Verdict + " (" + Item.Reason + ")";
}

std::string WhereShares(const TOutageItem &Item) {
  // The order here is the order in the text. Home 10 and Provider 30 give two parts, home network
  // first; Provider 40 alone gives one part, and the result is empty.
  const std::pair<const char *, int> Shares[] = {{"home", Item.Home},
                                                 {"provider", Item.Provider},
                                                 {"beyond", Item.Beyond},
                                                 {"unknown", Item.Unknown}};
  std::string Text;
  int Parts = 0;
  for (const auto &[Key, Seconds] : Shares)
    if (Seconds > 0) {
      Text += (Text.empty() ? "" : ", ") + VerdictText(Key) + " " + DurationText(Seconds);
      ++Parts;
    }
  return Parts > 1 ? Text : std::string();
}

std::string OutageStatusText(const TOutageNow &Outage) {
  // Other states, the empty one included, give an empty text.
  if (Outage.State != "down" && Outage.State != "dns")
    return {};
  const std::string Verdict = VerdictText(Outage.State == "dns" ? "dns" : Outage.Verdict);
  return "Line down: " + (Outage.Text.empty() ? Verdict : Verdict + " (" + Outage.Text + ")");
}

std::optional<double> TPathFigures::LossPercent() const {
  // Guards the division: 0 answered and 0 lost have no percentage, while 98 answered and 2 lost
  // give 2.0.
  if (Answered + Lost <= 0)
    return std::nullopt;
  return 100.0 * static_cast<double>(Lost) / static_cast<double>(Answered + Lost);
}

std::string LayerName(const std::string &Layer, int Family) {
  // A layer other than these two keeps its own key as the name.
  const std::string Name = Layer == "gateway"    ? "Router"
                           : Layer == "provider" ? "Provider's first hop"
                                                 : Layer;
  return Name + (Family == 6 ? " (IPv6)" : " (IPv4)");
}

// Appends to Stats without clearing it, so calling this before ReadDnsStats puts layers ahead of
// resolvers. A layer's daily rows get the same Name as its period row, which ties them together.
void ReadPathStats(TCommandReader &Reader, TPathStats &Stats) {
  ForEachItem(Reader, "layers", [&] {
    TPathFigures Row;
    Row.Name = LayerName(Reader.ReadString("layer"), Reader.ReadInteger("family"));
    Row.Address = Reader.ReadString("address");
    ReadFigures(Reader, Row);
    Stats.Rows.push_back(std::move(Row));
  });
  ForEachItem(Reader, "days", [&] {
    TPathFigures Day;
    Day.Name = LayerName(Reader.ReadString("layer"), Reader.ReadInteger("family"));
    Day.Day = ToQDate(Reader.ReadDate("day"));
    ReadFigures(Reader, Day);
    Stats.Days.push_back(std::move(Day));
  });
}

void ReadDnsStats(TCommandReader &Reader, TPathStats &Stats) {
  ForEachItem(Reader, "resolvers", [&] {
    TPathFigures Row;
    Row.Address = Reader.ReadString("address");
    Row.Name = ResolverName(Row.Address);
    ReadFigures(Reader, Row);
    Stats.Rows.push_back(std::move(Row));
  });
  ForEachItem(Reader, "days", [&] {
    TPathFigures Day;
    Day.Address = Reader.ReadString("address");
    Day.Name = ResolverName(Day.Address);
    Day.Day = ToQDate(Reader.ReadDate("day"));
    ReadFigures(Reader, Day);
    Stats.Days.push_back(std::move(Day));
  });
}

// Pairs each down period with the first outage of exactly the same day and start; if the starts
// differ by a second, the row keeps its dash. Moment and Duration come from the down period even
// when a match is found.
std::vector<TDowntimeRow> DowntimeRows(const std::vector<const TDownItem *> &Downs,
                                       const std::optional<std::vector<TOutageItem>> &Outages) {
  const std::string Dash = "\u2014";
  std::vector<TDowntimeRow> Rows;
  for (const TDownItem *Down : Downs) {
    TDowntimeRow Row{Down->Moment(), Down->Duration, false, Dash, {}};
    if (Outages)
      for (const TOutageItem &Item : *Outages)
        if (!Item.Dns() && Item.Day == Down->Day && Item.Started == Down->Time) {
          Row.Where = WhereText(Item);
          Row.Shares = WhereShares(Item);
          break;
        }
    Rows.push_back(std::move(Row));
  }
  // Kept to tell below whether DNS-only rows were added. Down periods at 10:00 and 12:00 and a
  // DNS-only one at 11:00 are then sorted to 10:00, 11:00, 12:00; at equal moments the stable sort
  // leaves the down period ahead.
  const size_t DownCount = Rows.size();
  if (Outages)
    for (const TOutageItem &Item : *Outages)
      if (Item.Dns())
        Rows.push_back({Item.Moment(), Item.Duration, true, WhereText(Item), {}});
  // The down periods keep the agent's order unless DNS-only periods join them.
  if (Rows.size() > DownCount)
    std::stable_sort(Rows.begin(), Rows.end(), [](const TDowntimeRow &A, const TDowntimeRow &B) {
      return A.Moment < B.Moment;
    });
  return Rows;
}
