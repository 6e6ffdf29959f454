/*
 * Reads the resolver figures of a period in one go and writes them as two lists, first per
 * resolver, then per day and resolver. Both lists share one helper for the figures, which a day's
 * item precedes with its date.
 */
#include "Core.Commands.Dns.h"

#include "Common.Streaming.h"
#include "Common.Types.h"
#include "Core.DnsRecord.h"
#include "General.SQLiteDB.h"

namespace {

void WriteFigures(TCommandWriter &Writer, const TDnsFigures &Figures) {
  Writer.WriteString("address", Figures.Resolver);
  Writer.WriteInt64("answered", static_cast<int64_t>(Figures.Answered));
  Writer.WriteInt64("failed", static_cast<int64_t>(Figures.Failed));
  // A percentile of no answer would read as a round trip of 0 ms.
  if (Figures.Answered == 0)
    return;
  Writer.WriteInt64("p50", Figures.P50);
  Writer.WriteInt64("p95", Figures.P95);
}

} // namespace

void HandleGetDnsStats(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer) {
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  TDnsPeriod Period;
  {
    // The lock covers the reading only; the answer is built from Period, so other threads need not
    // wait for it.
    TLockGuard<TSQLiteDBEx> Guard(Parts.Database);
    Period = ReadDnsPeriod(Parts.Database, DateLo, DateHi);
  }
  TXMLPushGuard Push(Writer);
  Writer.AddNode("resolvers");
  for (const TDnsFigures &Resolver : Period.Resolvers) {
    TXMLPushGuard Item(Writer);
    Writer.AddNode("item");
    WriteFigures(Writer, Resolver);
  }
  // Push is still in force, so without this step "days" would end up inside "resolvers".
  Writer.GoToRoot();
  Writer.AddNode("days");
  for (const TDnsFigures &Day : Period.Days) {
    TXMLPushGuard Item(Writer);
    Writer.AddNode("item");
    Writer.WriteDate("day", Day.Day);
    WriteFigures(Writer, Day);
  }
}
