/*
 * Answers how the layers of the path responded over a period, once per layer and once per day and
 * layer. The figures are copied out under the database lock and written after its release, through
 * a helper common to both lists.
 */
#include "Core.Commands.PathStats.h"

#include "Common.Streaming.h"
#include "Common.Types.h"
#include "Core.LayerLatency.h"
#include "General.SQLiteDB.h"

namespace {

// Leaves the address to the caller, because only the items of "layers" carry one.
void WriteFigures(TCommandWriter &Writer, const TLayerFigures &Figures) {
  Writer.WriteInteger("family", Figures.Family);
  Writer.WriteString("layer", Figures.Layer);
  Writer.WriteInt64("answered", static_cast<int64_t>(Figures.Answered));
  Writer.WriteInt64("lost", static_cast<int64_t>(Figures.Lost));
  // With no answers there is nothing to take a percentile of, and a 0 would look like a very fast
  // reply; "lost" has been written by then.
  if (Figures.Answered == 0)
    return;
  Writer.WriteInt64("p50", Figures.P50);
  Writer.WriteInt64("p95", Figures.P95);
}

} // namespace

void HandleGetPathStats(const TCommandParts &Parts, TCommandReader &Reader,
                        TCommandWriter &Writer) {
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  TLayerPeriod Period;
  {
    TLockGuard<TSQLiteDBEx> Guard(Parts.Database);
    Period = ReadLayerPeriod(Parts.Database, DateLo, DateHi);
  }
  {
    TXMLPushGuard Push(Writer);
    Writer.AddNode("layers");
    for (const TLayerFigures &Layer : Period.Layers) {
      TXMLPushGuard Item(Writer);
      Writer.AddNode("item");
      Writer.WriteString("address", Layer.Address);
      WriteFigures(Writer, Layer);
    }
  }
  Writer.GoToRoot();
  TXMLPushGuard Push(Writer);
  Writer.AddNode("days");
  for (const TLayerFigures &Day : Period.Days) {
    TXMLPushGuard Item(Writer);
    Writer.AddNode("item");
    Writer.WriteDate("day", Day.Day);
    WriteFigures(Writer, Day);
  }
}
