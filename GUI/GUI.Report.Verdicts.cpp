/*
 * Sorts a period's outages by where the fault was and renders that account as HTML fragments for
 * the report. ComputeVerdictFigures starts a fresh TVerdictFigures from the downtime list and the
 * outage records, and writes a place text into the downtimes as it goes; AddLossHours then adds
 * its sums to the same struct. The functions ending in Html read the finished struct and carry a
 * separate wording for Known being false. Keys, ByVerdict and LostCycles share one order of
 * places, which is what ties the counting to the tables.
 */
#include "GUI.Report.Verdicts.h"

#include "Common.Types.h"

#include <algorithm>

namespace {

const QString Dash = QStringLiteral("\u2014");
// The order carries meaning: Count falls back to index 3, "unknown", and the first four line up
// with the Split array in AddLossHours and with LostCycles. A key inserted before "unknown" would
// move counts to the wrong row.
const char *const Keys[] = {"home", "provider", "beyond", "unknown", "dns"};

// Zero and negative lengths read "0 sec"; DurationText is asked only for positive ones.
QString Duration(int64_t Seconds) {
  return Seconds > 0 ? QString::fromStdString(DurationText(Seconds)) : QStringLiteral("0 sec");
}

QString Minutes(int64_t Seconds) {
  return QString::number(static_cast<double>(Seconds) / 60.0, 'f', 1);
}

// Escapes its three texts itself, so callers pass plain text; markup handed in would show up
// literally.
QString Row(const QString &Name, const QString &Value, const QString &Note) {
  return "<tr><th>" + Name.toHtmlEscaped() + "</th><td>" + Value.toHtmlEscaped() +
         "</td><td class=\"note\">" + Note.toHtmlEscaped() + "</td></tr>\n";
}

QString MomentText(const QDateTime &Moment) {
  return Moment.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The verdict as the report's tables name it, capitalised.
QString VerdictHeading(const std::string &Key) {
  QString Text = QString::fromStdString(VerdictText(Key));
  if (!Text.isEmpty())
    Text[0] = Text[0].toUpper();
  return Text;
}

// Pairs a downtime with its record by the exact start moment, the first match winning. DNS records
// are skipped because one could begin at the same moment. The pointer leads into Outages and lasts
// only as long as that vector is left alone.
const TOutageItem *VerdictOf(const std::optional<std::vector<TOutageItem>> &Outages,
                             const TDowntimeFigures &Down) {
  if (Outages)
    for (const TOutageItem &Item : *Outages)
      if (!Item.Dns() && Item.Moment() == Down.Start)
        return &Item;
  return nullptr;
}

} // namespace

TVerdictFigures ComputeVerdictFigures(QDate From, QDate To, const QDateTime &Now,
                                      const std::optional<std::vector<TOutageItem>> &Outages,
                                      std::vector<TDowntimeFigures> &Downtimes) {
  TVerdictFigures F;
  F.Known = Outages.has_value();
  const QDateTime Begin(From, QTime(0, 0));
  // To counts in full, so the end is the midnight after it, unless Now comes first. From 1 to 3
  // March ends at 00:00 on 4 March; made at noon on the 3rd, the period is two and a half days.
  const QDateTime End = std::min(QDateTime(To.addDays(1), QTime(0, 0)), Now);
  F.PeriodSeconds = std::max<int64_t>(0, Begin.secsTo(End));
  // Without records the downtimes keep their Where text and ByVerdict stays empty, so readers must
  // look at Known first.
  if (!F.Known)
    return F;
  for (const char *Key : Keys)
    F.ByVerdict.push_back({Key, 0, 0});
  auto Count = [&](const std::string &Key, int64_t Seconds) {
    auto It = std::find_if(F.ByVerdict.begin(), F.ByVerdict.end(),
                           [&](const TVerdictCount &C) { return C.Key == Key; });
    if (It == F.ByVerdict.end())
      It = F.ByVerdict.begin() + 3; // a verdict this console does not know: not measured
    ++It->Outages;
    It->Seconds += Seconds;
    if (It->AgainstProvider()) {
      ++F.ProviderOutages;
      F.ProviderSeconds += Seconds;
      F.ProviderLongest = std::max(F.ProviderLongest, Seconds);
    }
  };
  // The downtimes lead here, not the records: an outage record without a matching downtime is not
  // counted, and a downtime without a record goes to "unknown". The lengths also come from the
  // downtimes.
  for (TDowntimeFigures &Down : Downtimes) {
    const TOutageItem *Item = VerdictOf(Outages, Down);
    Down.Where = Item ? WhereText(*Item) : VerdictText("unknown");
    Count(Item ? Item->Verdict : "unknown", Down.Duration);
  }
  // DNS records were passed over by VerdictOf, so they are counted here, from the records and by
  // their day.
  for (const TOutageItem &Item : *Outages)
    if (Item.Dns() && Item.Day >= From && Item.Day <= To) {
      F.DnsPeriods.push_back(Item);
      Count("dns", Item.Duration);
    }
  std::stable_sort(
      F.DnsPeriods.begin(), F.DnsPeriods.end(),
      [](const TOutageItem &A, const TOutageItem &B) { return A.Moment() < B.Moment(); });
  // The share is capped at 1 so that outages running past the period's end cannot push the result
  // below zero. 864 seconds out of 86 400 give 99 %. Without time the value stays empty.
  if (F.PeriodSeconds > 0)
    F.ProviderAvailabilityPercent =
        100.0 * (1.0 - std::min(1.0, static_cast<double>(F.ProviderSeconds) /
                                         static_cast<double>(F.PeriodSeconds)));
  return F;
}

// Adds to what F already holds, so a second call with the same hours doubles the sums.
void AddLossHours(TVerdictFigures &F, QDate From, QDate To, const std::vector<TLossHour> &Hours) {
  for (const TLossHour &Hour : Hours)
    if (Hour.Day >= From && Hour.Day <= To) {
      ++F.LossHours;
      const int Split[4] = {Hour.Home, Hour.Provider, Hour.Beyond, Hour.Unknown};
      for (int K = 0; K < 4; ++K)
        F.LostCycles[K] += Split[K];
    }
}

QString VerdictSummaryRowsHtml(const TVerdictFigures &F) {
  if (!F.Known)
    return Row("Outages on the provider's side", Dash, "not measured by this agent") +
           Row("Availability, provider's share", Dash, "not measured by this agent");
  return Row("Outages on the provider's side", QString::number(F.ProviderOutages),
             QString("total %1, longest %2 (provider and beyond), see Where the outages were")
                 .arg(Duration(F.ProviderSeconds), Duration(F.ProviderLongest))) +
         Row("Availability, provider's share",
             F.ProviderAvailabilityPercent
                 ? QString::number(*F.ProviderAvailabilityPercent, 'f', 3) + " %"
                 : Dash,
             "the period's time less the outages on the provider's side, see Method");
}

QString VerdictSectionHtml(const TVerdictFigures &F) {
  QString H;
  if (!F.Known)
    return "<p>Where the outages were: " + Dash + " (this agent does not locate faults).</p>\n";
  H += "<p>The agent locates each outage by also pinging the home router and the provider's "
       "first hop. A period takes the verdict that held longest.</p>\n";
  H += "<table cellpadding=\"2\" cellspacing=\"0\">\n<tr><th>Where</th><th>Outages</th>"
       "<th>Time</th><th>Minutes</th><th>Counted against the provider</th></tr>\n";
  for (const TVerdictCount &C : F.ByVerdict)
    H += QString("<tr><td>%1</td><td class=\"n\">%2</td><td class=\"n\">%3</td><td "
                 "class=\"n\">%4</td><td>%5</td></tr>\n")
             .arg(VerdictHeading(C.Key).toHtmlEscaped())
             .arg(C.Outages)
             .arg(Duration(C.Seconds).toHtmlEscaped(), Minutes(C.Seconds),
                  C.AgainstProvider() ? "yes" : "no");
  // Not the total of the rows above: home, unknown and dns are left out.
  H += QString("<tr><th>Provider's share</th><th class=\"n\">%1</th><th class=\"n\">%2</th>"
               "<th class=\"n\">%3</th><th>provider and beyond the provider</th></tr>\n")
           .arg(F.ProviderOutages)
           .arg(Duration(F.ProviderSeconds).toHtmlEscaped(), Minutes(F.ProviderSeconds));
  H += "</table>\n";
  if (F.LossHours > 0) {
    QStringList Parts;
    // Stops before "dns", for which LostCycles has no entry.
    for (int K = 0; K < 4; ++K)
      Parts << QString("%1 %2").arg(VerdictText(Keys[K]).c_str()).arg(F.LostCycles[K]);
    H += QString("<p>Cycles in which a target's echo was lost, in the %1 hours with loss, by "
                 "where: %2.</p>\n")
             .arg(F.LossHours)
             .arg(Parts.join(", ").toHtmlEscaped());
  }
  if (F.DnsPeriods.empty())
    return H + "<p>No period of failing name resolution was recorded.</p>\n";
  H += "<p>Periods in which the targets answered but no resolver did (name resolution only):"
       "</p>\n<table cellpadding=\"2\" cellspacing=\"0\">\n<tr><th>Began</th><th>Duration</th>"
       "</tr>\n";
  for (const TOutageItem &Item : F.DnsPeriods)
    H += "<tr><td class=\"d\">" + MomentText(Item.Moment()) + "</td><td class=\"n\">" +
         Duration(Item.Duration).toHtmlEscaped() + "</td></tr>\n";
  return H + "</table>\n";
}

QString VerdictMethodHtml(const TVerdictFigures &F) {
  if (!F.Known)
    return "<p><b>Where the fault was.</b> This agent does not locate faults: the outages are "
           "not split by where they were (" +
           Dash + "), and the contract is not judged on the provider's share.</p>\n";
  return R"(<p><b>Where the fault was.</b> Besides the targets, the agent pings the home router
(the default gateway) and the provider's first hop (the first address beyond the home network)
each cycle, and asks each resolver for a fresh name. A cycle in which no target answers is in the
<i>home network</i> when the router is silent, at the <i>provider</i> when the router answers and
the provider's first hop is silent, and <i>beyond the provider</i> (its upstream) when that hop
answers; <i>not measured</i> when a layer could not be judged (a router that never answers
pings, a first hop not known, outages recorded before the agent located faults). An outage
takes the verdict that held longest. <i>Name resolution only</i> are periods in which the
targets answered but every resolver failed.</p>
<p><b>The provider's share.</b> The contract is judged on the outages with the verdict
<i>provider</i> or <i>beyond the provider</i>: both lie on the access the customer pays for.
Outages in the home network are left out; outages not measured and periods of name resolution
only are shown apart and not counted against the provider. <i>Availability, provider's
share</i> is the period's time (up to the report's making) less the time of those outages,
divided by the period's time.</p>
)";
}
