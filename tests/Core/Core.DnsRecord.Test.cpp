// DNS_PROBE: the answers of several cycles merge into their hour's row per resolver, a
// later write adds to a stored row, and a period reads back per resolver and per day.

#include "Core.DB.h"
#include "Core.DnsRecord.h"
#include "Core.Types.h"
#include "Core.WriteFaults.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// A negative RoundTrip stands for a failed query, whose answer carries a round trip of 0; a
// RoundTrip of 0 itself still counts as answered.
TDnsAnswer DnsAnswer(const std::string &Resolver, int RoundTrip) {
  TDnsAnswer Answer;
  Answer.Resolver = Resolver;
  Answer.Answered = RoundTrip >= 0;
  Answer.RoundTrip = RoundTrip >= 0 ? static_cast<uint32_t>(RoundTrip) : 0;
  return Answer;
}

// Takes the database lock itself and writes all the recorder's rows in one transaction.
void WriteDnsRows(TDatabase &Db, const TDnsRecorder &Recorder) {
  TLockGuard<TSQLiteDBEx> Guard(Db);
  RunInTransaction(Db, [&] { Recorder.Write(Db); });
}

} // namespace

TEST(DnsRecorder, CyclesMergeIntoHourRowsAndAPeriodReadsBackPerResolverAndDay) {
  TTempDir Dir;
  TDatabase Db(Dir.Path());
  const TDateTime May2 = EncodeDateTime({2024, 5, 2, 9, 15, 0});
  const TDateTime May2Later = EncodeDateTime({2024, 5, 2, 10, 5, 0});
  const TDateTime May3 = EncodeDateTime({2024, 5, 3, 0, 30, 0});
  const std::string A = "192.0.2.53", B = "2001:db8::53";
  constexpr int Failed = -1;
  TDnsRecorder First;
  First.Record(May2, {DnsAnswer(A, 10), DnsAnswer(B, Failed)});
  First.Record(May2, {DnsAnswer(A, 20), DnsAnswer(B, 30)});
  // A later batch, as the writer folds it into one that waits.
  TDnsRecorder Later;
  Later.Record(May2Later, {DnsAnswer(A, 12), DnsAnswer(B, Failed)});
  // Absorb moves the batch rather than copying it: Later has nothing pending afterwards, so its
  // answers cannot be written twice.
  First.Absorb(Later);
  EXPECT_FALSE(Later.Pending());
  WriteDnsRows(Db, First);
  // A second write adds to the stored hour.
  TDnsRecorder Next;
  // Falls in the 9 o'clock hour that is already stored. A goes from 2 answered to 3, and B from 1
  // answered and 1 failed to 1 and 2.
  Next.Record(May2, {DnsAnswer(A, 40), DnsAnswer(B, Failed)});
  Next.Record(May3, {DnsAnswer(A, 5), DnsAnswer(B, Failed)});
  WriteDnsRows(Db, Next);

  TSQLiteReader Reader(TDatabase::DatabasePath(Dir.Path()));
  // Minutes are gone: 9:15 and 10:05 become hours 9 and 10. An hour in which a resolver only
  // failed still has its row, with 0 answered.
  EXPECT_EQ(Reader.Rows("SELECT DAY, HOUR, RESOLVER, ANSWERED, FAILED FROM DNS_PROBE"),
            (std::vector<std::vector<std::string>>{{"2024-05-02", "9", A, "3", "0"},
                                                   {"2024-05-02", "9", B, "1", "2"},
                                                   {"2024-05-02", "10", A, "1", "0"},
                                                   {"2024-05-02", "10", B, "0", "1"},
                                                   {"2024-05-03", "0", A, "1", "0"},
                                                   {"2024-05-03", "0", B, "0", "1"}}));
  TDnsPeriod Period;
  {
    TLockGuard<TSQLiteDBEx> Guard(Db);
    Period = ReadDnsPeriod(Db, EncodeDateTime({2024, 5, 2}), EncodeDateTime({2024, 5, 3}));
  }
  // One formatter serves both lists: the totals per resolver have a Day of 0, so their lines carry
  // no date.
  auto Text = [](const std::vector<TDnsFigures> &List) {
    std::vector<std::string> Lines;
    for (const TDnsFigures &F : List)
      Lines.push_back((F.Day ? FormatDateText(F.Day) + " " : "") + F.Resolver + " " +
                      std::to_string(F.Answered) + "/" + std::to_string(F.Failed) + " p50 " +
                      std::to_string(F.P50) + " p95 " + std::to_string(F.P95));
    return Lines;
  };
  // Round trips below 50 ms are kept exactly: A's are 5, 10, 12, 20, 40.
  EXPECT_EQ(Text(Period.Resolvers),
            (std::vector<std::string>{A + " 5/0 p50 12 p95 40", B + " 1/4 p50 30 p95 30"}));
  // Percentiles come from answered queries only. On 2 May A has 10, 12, 20 and 40, so p50 is the
  // second, 12, and p95 the last, 40. B's single answer of 30 gives both its figures, and a day
  // without answers shows 0 for both.
  EXPECT_EQ(Text(Period.Days), (std::vector<std::string>{
                                   "2024-05-02 " + A + " 4/0 p50 12 p95 40",
                                   "2024-05-02 " + B + " 1/3 p50 30 p95 30",
                                   "2024-05-03 " + A + " 1/0 p50 5 p95 5",
                                   "2024-05-03 " + B + " 0/1 p50 0 p95 0",
                               }));
  // One day only.
  TLockGuard<TSQLiteDBEx> Guard(Db);
  // Both ends of the period are included, so the same date twice means that one day.
  const TDnsPeriod Third =
      ReadDnsPeriod(Db, EncodeDateTime({2024, 5, 3}), EncodeDateTime({2024, 5, 3}));
  // B is listed although it answered nothing that day: a failure is enough to appear.
  EXPECT_EQ(Third.Resolvers.size(), 2u);
  EXPECT_EQ(Third.Days.size(), 2u);
}
