/*
 * Judges where a fault lies when target echoes are lost, and keeps the running down or
 * name-resolution period with the time each verdict held. Cycle updates both kinds under FLock;
 * EndDown and EndDns turn a finished period into a row, metrics and a journal entry. Hand passes
 * the rows on once the lock is released, to the writer or, without writer or database, into FKept
 * for TakeRows. A mark rewritten in each down cycle lets Recover close a period that a previous
 * run left open.
 */
#include "Core.FaultLocator.h"

#include "Common.Types.h"
#include "Core.DB.h"
#include "Core.Families.h"
#include "Core.Logger.h"
#include "Core.Metrics.h"
#include "Core.Uptime.h"
#include "Core.Writer.h"
#include "General.SQLiteDB.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

namespace {

using TTimePoint = std::chrono::system_clock::time_point;

// This order is also the index into FDown.Ms and FDown.Why, the order of the local arrays over
// TVerdictSplit, and that of the milliseconds in a stored mark. Changing it would misread marks
// already stored.
constexpr TFaultVerdict Verdicts[] = {TFaultVerdict::Home, TFaultVerdict::Provider,
                                      TFaultVerdict::Beyond, TFaultVerdict::Unknown};
const char *const DnsWhy = "targets answer, no resolver answers";

int IndexOf(TFaultVerdict Verdict) {
  for (int I = 0; I < 4; ++I)
    if (Verdicts[I] == Verdict)
      return I;
  // A verdict outside the list, such as NameResolution, takes the place of Unknown.
  return 3;
}

enum class TLayerJudgement { Answered, Silent, NotProbed, NeverAnswered };

// Answered when any probed family answered, Silent when every family that can be judged
// was silent. A family whose echoes this layer has never answered judges nothing (an
// IPv6 router that drops echoes leaves IPv4's evidence standing, as in a home without
// IPv6); the layer is NeverAnswered only when no family can judge it.
TLayerJudgement JudgeLayer(const TLayerEcho (&Echoes)[2]) {
  bool Silent = false, Never = false;
  for (TLayerEcho Echo : Echoes) {
    if (Echo == TLayerEcho::Answered)
      return TLayerJudgement::Answered;
    Silent = Silent || Echo == TLayerEcho::Silent;
    Never = Never || Echo == TLayerEcho::NeverAnswered;
  }
  // Silence in one family outweighs a family that cannot judge: NeverAnswered with Silent gives
  // Silent.
  if (Silent)
    return TLayerJudgement::Silent;
  return Never ? TLayerJudgement::NeverAnswered : TLayerJudgement::NotProbed;
}

int64_t MsBetween(TTimePoint From, TTimePoint To) {
  using namespace std::chrono;
  // These are wall-clock times; when the clock was set back between them, the negative span counts
  // as 0.
  return std::max<int64_t>(duration_cast<milliseconds>(To - From).count(), 0);
}

int SecondsBetween(TTimePoint From, TTimePoint To) {
  return static_cast<int>(MsBetween(From, To) / 1000);
}

std::string ClockText(TTimePoint Time) {
  return FormatTimeText(LocalDateTimeFromTimePoint(Time));
}

void Journal(uint8_t Type, const std::string &Text) {
  if (Logger)
    Logger->Add(Text, Type);
}

int64_t SecondsSinceEpoch(TTimePoint Time) {
  return std::chrono::duration_cast<std::chrono::seconds>(Time.time_since_epoch()).count();
}

// "provider 30 s, unknown 10 s" when more than one verdict held; empty otherwise.
std::string SharesText(const TVerdictSplit &Split) {
  const int Seconds[] = {Split.Home, Split.Provider, Split.Beyond, Split.Unknown};
  std::string Text;
  int Held = 0;
  for (int I = 0; I < 4; ++I)
    if (Seconds[I] > 0) {
      Text += Format("%s%s %d s", Held++ ? ", " : "", FaultVerdictText(Verdicts[I]), Seconds[I]);
    }
  return Held > 1 ? Text : std::string();
}

// One cycle counted at the place of Verdict.
TVerdictSplit OneCycleAt(TFaultVerdict Verdict) {
  TVerdictSplit Split;
  int *const Places[] = {&Split.Home, &Split.Provider, &Split.Beyond, &Split.Unknown};
  *Places[IndexOf(Verdict)] = 1;
  return Split;
}

} // namespace

TCycleJudgement JudgeCycle(const TPathCycle &Cycle) {
  const TLayerJudgement Gateway = JudgeLayer(Cycle.Gateway);
  const TLayerJudgement Provider = JudgeLayer(Cycle.Provider);
  // Checked before the router: an answer from behind it shows that the path through it works, even
  // when the router itself drops pings.
  if (Provider == TLayerJudgement::Answered)
    return {TFaultVerdict::Beyond, "provider's first hop answers, targets silent"};
  // Reached only when the provider's hop gave no answer, so a silent router decides whatever was
  // found out about that hop.
  if (Gateway == TLayerJudgement::Silent)
    return {TFaultVerdict::Home, "router silent"};
  if (Gateway == TLayerJudgement::Answered) {
    if (Provider == TLayerJudgement::Silent)
      return {TFaultVerdict::Provider, "router answers, provider's first hop silent"};
    if (Provider == TLayerJudgement::NeverAnswered)
      return {TFaultVerdict::Unknown, "the provider's first hop does not answer pings"};
    return {TFaultVerdict::Unknown, "the provider's first hop is not known"};
  }
  if (Gateway == TLayerJudgement::NeverAnswered)
    return {TFaultVerdict::Unknown, "the router does not answer pings"};
  return {TFaultVerdict::Unknown, "not measured"};
}

TFaultLocator::TFaultLocator(TDatabase *Db, TDatabaseWriter *Writer) : FDb(Db), FWriter(Writer) {
  if (!FDb)
    return;
  TRows Rows;
  Recover(*FDb, Rows);
  Hand(std::move(Rows));
}

void TFaultLocator::Cycle(const TPathCycle &Cycle) {
  TRows Rows;
  {
    std::lock_guard Lock(FLock);
    // The first cycle starts the up time; the end of a down period later moves it.
    if (!FSeen)
      FUpSince = Cycle.Began;
    FSeen = true;
    // Comes before the down period is handled, so that targets falling silent close a running
    // name-resolution period first.
    DnsCycle(Cycle, Rows);
    if (!Cycle.TargetsAnswered)
      DownCycle(Cycle, Rows);
    else if (FDown.Running) {
      // Without the ending cycle (the monitor was switched off meanwhile) the period
      // ends with its last cycle.
      const bool Seen = Cycle.EndedDownSeconds >= 0;
      const TTimePoint End = Seen ? Cycle.Ended : FDown.LastEnded;
      // The last verdict holds until the end, so the stretch since its cycle began is still to be
      // added before EndDown reads the sums.
      FDown.Ms[FDown.Last] += MsBetween(FDown.LastBegan, End);
      EndDown(Seen ? Cycle.EndedDownSeconds : SecondsBetween(FDown.Started, End), Rows);
      FUpSince = Cycle.Ended;
    }
    // Independent of down periods: a cycle that lost only some of its target echoes counts for its
    // hour as well.
    if (Cycle.TargetsLost > 0)
      Rows.Hours.push_back({Cycle.Ended, OneCycleAt(JudgeCycle(Cycle).Verdict)});
  }
  Hand(std::move(Rows));
}

void TFaultLocator::DownCycle(const TPathCycle &Cycle, TRows &Rows) {
  // The start identifies the period: a different one closes the period that is running and opens
  // another.
  const TTimePoint Started = Cycle.DownStarted.value_or(Cycle.Began);
  // A period whose end never came (the monitor was switched off meanwhile) ends at
  // its last cycle.
  if (FDown.Running && FDown.Started != Started) {
    FDown.Ms[FDown.Last] += MsBetween(FDown.LastBegan, FDown.LastEnded);
    EndDown(SecondsBetween(FDown.Started, FDown.LastEnded), Rows);
  }
  if (!FDown.Running) {
    FDown = TDownPeriod{};
    FDown.Running = true;
    FDown.Started = Started;
  } else
    FDown.Ms[FDown.Last] += MsBetween(FDown.LastBegan, Cycle.Began);
  // Judged only after the time up to this cycle went to the previous verdict, which FDown.Last
  // named until now. Cycles beginning at 0, 10 and 20 s and judged Home, Home, Provider leave 20 s
  // with Home, and Provider counts from 20 s.
  TCycleJudgement Judgement = JudgeCycle(Cycle);
  FDown.Last = IndexOf(Judgement.Verdict);
  // Each verdict keeps its latest reason, so the leader can be explained even when the last cycle
  // was judged otherwise.
  FDown.Why[FDown.Last] = std::move(Judgement.Why);
  FDown.LastBegan = Cycle.Began;
  FDown.LastEnded = Cycle.Ended;
  Rows.Mark = MarkText();
}

// The caller holds FLock and has already added the open stretch to FDown.Ms, which is why Leading
// is asked without it.
void TFaultLocator::EndDown(int Seconds, TRows &Rows) {
  const TVerdictSplit Split = ScaleVerdictShares(FDown.Ms, Seconds);
  const int Leader = Leading(false);
  TOutageVerdictRow Row{FDown.Started, "down",           Seconds, FaultVerdictKey(Verdicts[Leader]),
                        Split,         FDown.Why[Leader]};
  if (Row.Reason.empty())
    Row.Reason = "not measured";
  const int Shares[] = {Split.Home, Split.Provider, Split.Beyond, Split.Unknown};
  for (int I = 0; I < 4; ++I)
    if (Shares[I] > 0)
      AgentMetrics().NoteOutageSeconds(FaultVerdictKey(Verdicts[I]), Shares[I]);
  std::string Text = Format("Down period %s, %d s: %s (%s)", ClockText(Row.Started).c_str(),
                            Seconds, FaultVerdictText(Verdicts[Leader]), Row.Reason.c_str());
  if (const std::string Shared = SharesText(Split); !Shared.empty())
    Text += "; " + Shared;
  Journal(ltInformation, Text);
  // Copies the reason before Row is moved away on the next line.
  FLastEnded = TCycleJudgement{Verdicts[Leader], Row.Reason};
  Rows.Outages.push_back(std::move(Row));
  // An empty text differs from an absent one: Hand reports it as a changed mark.
  Rows.Mark = std::string();
  FDown = TDownPeriod{};
}

void TFaultLocator::DnsCycle(const TPathCycle &Cycle, TRows &Rows) {
  // A cycle that asked no resolver, or whose targets were silent, is not failing and so ends a
  // running period. That period then ends at the cycle's beginning, because the cycle does not
  // show that names resolved; with an answer from a resolver and a target it ends at the cycle's
  // end.
  const bool Failing = Cycle.TargetsAnswered && Cycle.DnsAsked > 0 && Cycle.DnsAnswered == 0;
  // The queries go out with a cycle's first echo: in a cycle that lost target echoes
  // (the one that ends a down period, above all) they may have met the line still down,
  // so only a cycle without a lost echo starts a period.
  if (Failing && !FDns.Running && Cycle.TargetsLost == 0) {
    FDns = {true, Cycle.Began};
    Journal(ltWarning, Format("Name resolution fails since %s: the targets answer, no resolver "
                              "does",
                              ClockText(Cycle.Began).c_str()));
  } else if (!Failing && FDns.Running)
    EndDns(Cycle.TargetsAnswered && Cycle.DnsAnswered > 0 ? Cycle.Ended : Cycle.Began, Rows);
}

void TFaultLocator::EndDns(TTimePoint End, TRows &Rows) {
  const int Seconds = SecondsBetween(FDns.Started, End);
  // The split stays empty, since no part of this period is assigned to a place on the line.
  Rows.Outages.push_back(
      {FDns.Started, "dns", Seconds, FaultVerdictKey(TFaultVerdict::NameResolution), {}, DnsWhy});
  AgentMetrics().NoteOutageSeconds(FaultVerdictKey(TFaultVerdict::NameResolution), Seconds);
  Journal(ltInformation, Format("Name resolution period %s, %d s: no resolver answered while "
                                "the targets did",
                                ClockText(FDns.Started).c_str(), Seconds));
  FDns = TDnsPeriod{};
}

int TFaultLocator::Leading(bool Provisional) const {
  int64_t Ms[4] = {};
  std::copy(std::begin(FDown.Ms), std::end(FDown.Ms), Ms);
  // While the period runs, the stretch of the last cycle is not yet in FDown.Ms; without it a
  // first cycle would count for nothing.
  if (Provisional)
    Ms[FDown.Last] += MsBetween(FDown.LastBegan, FDown.LastEnded);
  // A tie goes to the latest verdict.
  int Best = FDown.Last;
  // Only a strictly larger sum replaces the latest verdict: with 20000 ms each for Home and
  // Provider and Provider last, 20000 > 20000 is false and Provider stays.
  for (int I = 0; I < 4; ++I)
    if (Ms[I] > Ms[Best])
      Best = I;
  return Best;
}

// "<start> <home ms> <provider ms> <beyond ms> <unknown ms> <why of the leader>", the
// start in seconds since the epoch.
std::string TFaultLocator::MarkText() const {
  // Works on a copy: the next cycle adds the time from LastBegan itself, so storing the stretch in
  // FDown.Ms here would count it twice.
  int64_t Ms[4] = {};
  std::copy(std::begin(FDown.Ms), std::end(FDown.Ms), Ms);
  Ms[FDown.Last] += MsBetween(FDown.LastBegan, FDown.LastEnded);
  const int Leader = Leading(true);
  return Format("%" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %s",
                SecondsSinceEpoch(FDown.Started), Ms[0], Ms[1], Ms[2], Ms[3],
                FDown.Why[Leader].c_str());
}

// The uptime monitor recovers the period of its own mark (uptime.down) with the
// length so far; the verdict so far goes with it, under the same start.
void TFaultLocator::Recover(TDatabase &Db, TRows &Rows) {
  std::string Verdict, Down;
  {
    // Both marks are read under one lock of Db, which is released before FLock is taken.
    TLockGuard<TSQLiteDBEx> Guard(Db);
    Verdict = ReadVerdictMark(Db, MarkKey);
    // The monitor's mark must still be stored at this point; without it nothing matches and no
    // period is recovered.
    Down = ReadDownMark(Db, TUptimeMonitor::DownMarkKey);
  }
  if (Verdict.empty())
    return;
  // Set ahead of the checks, so a mark that turns out unusable is emptied too.
  Rows.Mark = std::string();
  int64_t Start = 0;
  int End = 0;
  std::lock_guard Lock(FLock);
  FDown = TDownPeriod{};
  // The blank before %n skips the space after the fifth number, so End is where the reason begins.
  // "100 0 30000 0 10000 router" gives 30000 ms for Provider, 10000 ms for Unknown and End 20.
  const int Fields =
      std::sscanf(Verdict.c_str(), "%" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %n",
                  &Start, &FDown.Ms[0], &FDown.Ms[1], &FDown.Ms[2], &FDown.Ms[3], &End);
  TTimePoint Started, Last;
  int Seconds = 0;
  if (Fields != 5 || !ParseDownMark(Down, Started, Last, Seconds) ||
      SecondsSinceEpoch(Started) != Start) {
    FDown = TDownPeriod{};
    return; // not the period the monitor recovers: nothing to go with
  }
  FDown.Running = true;
  FDown.Started = Started;
  // MarkText already included the last cycle's stretch, so it must not be added again.
  FDown.Last = Leading(false);
  FDown.Why[FDown.Last] = Verdict.substr(static_cast<size_t>(End));
  // The length comes from the monitor's mark; the milliseconds of this one only weigh the
  // verdicts.
  EndDown(Seconds, Rows);
}

void TFaultLocator::Hand(TRows Rows) {
  if (Rows.Outages.empty() && Rows.Hours.empty() && !Rows.Mark)
    return;
  if (!FWriter || !FDb) {
    // Takes FLock itself, so callers must have released it. Outages and hours pile up in order,
    // while only the newest mark is kept.
    std::lock_guard Lock(FLock);
    FKept.Outages.insert(FKept.Outages.end(), Rows.Outages.begin(), Rows.Outages.end());
    FKept.Hours.insert(FKept.Hours.end(), Rows.Hours.begin(), Rows.Hours.end());
    if (Rows.Mark)
      FKept.Mark = Rows.Mark;
    return;
  }
  auto Batch = std::make_unique<TVerdictBatch>(*FDb);
  Batch->Outages = std::move(Rows.Outages);
  Batch->Hours = std::move(Rows.Hours);
  // Tells a mark to be emptied from one left as it is, which the plain string below cannot.
  Batch->MarkChanged = Rows.Mark.has_value();
  Batch->Mark = Rows.Mark.value_or(std::string());
  Batch->MarkKey = MarkKey;
  FWriter->Hand(std::move(Batch));
}

void TFaultLocator::Finish(TTimePoint Now) {
  TRows Rows;
  {
    // At most one of the two runs, as DnsCycle ends its period once the targets are silent.
    // Afterwards neither does, so a repeated call hands over nothing.
    std::lock_guard Lock(FLock);
    if (FDns.Running)
      EndDns(Now, Rows);
    if (FDown.Running) {
      FDown.Ms[FDown.Last] += MsBetween(FDown.LastBegan, Now);
      EndDown(SecondsBetween(FDown.Started, Now), Rows);
    }
  }
  Hand(std::move(Rows));
}

TRunningOutage TFaultLocator::Running() const {
  std::lock_guard Lock(FLock);
  TRunningOutage Outage;
  if (FDown.Running) {
    // Counts the last cycle's stretch, so the verdict shown is the one the stored mark names.
    const int Leader = Leading(true);
    Outage = {TRunningOutage::TState::Down, Verdicts[Leader], FDown.Why[Leader], FDown.Started};
  } else if (FDns.Running)
    Outage = {TRunningOutage::TState::Dns, TFaultVerdict::NameResolution, DnsWhy, FDns.Started};
  else if (FSeen)
    Outage = {TRunningOutage::TState::Up, std::nullopt, std::string(), FUpSince};
  return Outage;
}

std::string TFaultLocator::RunningVerdictText() const {
  const TRunningOutage Outage = Running();
  // Neither the up state nor the time before the first cycle has a verdict.
  if (!Outage.Verdict)
    return std::string();
  return std::string(FaultVerdictText(*Outage.Verdict)) + " (" + Outage.Why + ")";
}

std::optional<TCycleJudgement> TFaultLocator::DowntimeVerdict() const {
  std::lock_guard Lock(FLock);
  if (FDown.Running) {
    const int Leader = Leading(true);
    return TCycleJudgement{Verdicts[Leader], FDown.Why[Leader]};
  }
  // The last period that ended, which may be the one recovered at start; empty when there was
  // none.
  return FLastEnded;
}

TFaultLocator::TRows TFaultLocator::TakeRows() {
  std::lock_guard Lock(FLock);
  // Leaves FKept empty, so each row is given out once.
  return std::exchange(FKept, TRows{});
}
