/*
 * Turns a snapshot of the path's layers and the running outage into words a console can show, and
 * lists the past outages of a period. The path answer comes from two callbacks in Parts, the
 * outage list from the database under its lock. Each layer is first judged to a state and a
 * reason, then written as one item.
 */
#include "Core.Commands.Path.h"

#include "Common.Streaming.h"
#include "Core.Verdicts.h"
#include "General.SQLiteDB.h"

#include <string>

namespace {

struct TLayerAnswer {
  const char *State;
  std::string Reason;
};

std::string NeverAnsweredText(TPathLayer Layer) {
  return Layer == TPathLayer::Gateway ? "the router does not answer pings"
                                      : "the provider's first hop does not answer pings";
}

// The checks run from the most specific reason to the least: a stated reason for not knowing wins
// over a missing route, and that over a missing address. Only a layer that passes all three is
// judged by its last echo.
TLayerAnswer JudgeLayer(const TPathSnapshot::TFamily &Family, const TLayerState &State,
                        TPathLayer Layer) {
  if (!State.Unknown.empty())
    return {"unknown", State.Unknown};
  if (!Family.HasRoute)
    return {"unknown", "no default route"};
  if (State.Address.empty())
    return {"unknown", Layer == TPathLayer::Gateway ? "no router found"
                                                    : "the provider's first hop is not known"};
  switch (State.LastEcho) {
  case TLayerEcho::Answered:
    return {"answers", ""};
  case TLayerEcho::Silent:
    return {"silent", ""};
  case TLayerEcho::NeverAnswered:
    return {"no-echo", NeverAnsweredText(Layer)};
  case TLayerEcho::NotProbed:
    break;
  }
  // Reached by NotProbed: the address is known but no echo has been tried yet.
  return {"unknown", "not measured yet"};
}

// With probing off the item is still written, with state "off", an empty address and no "since",
// so "path" has four items in either case: two families times two layers.
void WriteLayer(TCommandWriter &Writer, bool Enabled, int FamilyIndex,
                const TPathSnapshot::TFamily &Family, TPathLayer Layer) {
  const TLayerState &State = Layer == TPathLayer::Gateway ? Family.Gateway : Family.Provider;
  const TLayerAnswer Answer =
      Enabled ? JudgeLayer(Family, State, Layer) : TLayerAnswer{"off", "path probing is off"};
  TXMLPushGuard Item(Writer);
  Writer.AddNode("item");
  Writer.WriteInteger("family", FamilyIndex == 0 ? 4 : 6);
  Writer.WriteString("layer", PathLayerKey(Layer));
  Writer.WriteString("address", Enabled ? State.Address : std::string());
  Writer.WriteString("source", State.Manual ? "manual" : "found");
  Writer.WriteString("state", Answer.State);
  Writer.WriteString("reason", Answer.Reason);
  // A default time point stands for no time; "since" is then left out instead of showing a
  // meaningless date.
  if (Enabled && State.FoundAt != TLayerState::TTimePoint{})
    Writer.WriteDateTime("since", LocalDateTimeFromTimePoint(State.FoundAt));
}

void WriteOutage(TCommandWriter &Writer, const TRunningOutage &Outage) {
  TXMLPushGuard Push(Writer);
  Writer.AddNode("outage");
  Writer.WriteString("state", RunningOutageStateKey(Outage.State));
  Writer.WriteString("verdict", Outage.Verdict ? FaultVerdictKey(*Outage.Verdict) : "");
  Writer.WriteString("text", Outage.Why);
  if (Outage.Since != TRunningOutage::TTimePoint{})
    Writer.WriteDateTime("since", LocalDateTimeFromTimePoint(Outage.Since));
}

} // namespace

void HandleGetPath(const TCommandParts &Parts, TCommandReader &, TCommandWriter &Writer) {
  // Either callback may be unset; a default value then takes its place, so the answer keeps both
  // its nodes.
  const TPathSnapshot Snapshot = Parts.PathSnapshot ? Parts.PathSnapshot() : TPathSnapshot{};
  {
    // This block ends the guard before WriteOutage runs, which makes "outage" a neighbour of
    // "path" and not a part of it.
    TXMLPushGuard Push(Writer);
    Writer.AddNode("path");
    for (int Index = 0; Index < 2; ++Index)
      for (TPathLayer Layer : {TPathLayer::Gateway, TPathLayer::Provider})
        WriteLayer(Writer, Snapshot.Enabled, Index, Snapshot.Family[Index], Layer);
  }
  WriteOutage(Writer, Parts.RunningOutage ? Parts.RunningOutage() : TRunningOutage{});
}

void HandleGetOutages(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer) {
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  TLockGuard<TSQLiteDBEx> Guard(Parts.Database);
  WriteOutagesAnswer(Parts.Database, Writer, DateLo, DateHi);
}
