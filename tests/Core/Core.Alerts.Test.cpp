/*
 * Drives alerts from measured results to the notices they cause, with mails and webhook posts
 * caught in memory instead of being sent. The fixture feeds pings and speed tests into
 * TAlertBuffers, which takes its conditions from a TAlertList and hands finished messages to sinks
 * that collect them. Time in the fixture is a plain variable that its helpers advance before
 * adding a result, so mail texts can be compared down to the second. The program tests start real
 * child processes from temporary folders and poll for their output, and the store tests pass the
 * list through JSON and a temporary database.
 */
#include "Common.Formatter.h"
#include "Core.Alerts.h"
#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.Email.h"
#include "Core.Process.h"
#include "Core.Webhook.h"
#include "IPUtil.h"
#include "TempJournal.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Works in local time because the mails print local time: 9, 5, 0 here must come back as
// "09:05:00" whatever time zone the test machine uses.
TClockPoint LocalTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  return LocalTimePoint(Year, Month, Day, Hour, Minute, Second);
}

// Figures are bytes per second and the peak comes first, so 1000000 * 8 gives 8 Mbit. That is
// under the 10 Mbit threshold the speed tests below use, while Fast is far above it.
const TSpeedItem Slow{1000000, 900000};    // 8 Mbit peak
const TSpeedItem Fast{12500000, 10000000}; // 100 Mbit peak

// Gives each test an empty alert list, a clock that stands still until told to move, and a record
// of the mails in the order they were handed over.
class AlertBuffersTest : public testing::Test {
protected:
  AlertBuffersTest() {
    // The sink takes ownership of the message, so its contents can be moved into Mails. Nothing
    // leaves the process, and a mail is visible to the test as soon as the call that caused it
    // returns.
    Buffers.SetMailSink(
        [this](std::unique_ptr<TMailMessage> Message) { Mails.push_back(std::move(*Message)); });
  }
  ~AlertBuffersTest() override {
    // The list is emptied under its lock while Buffers, which was built on it, still exists.
    TLockGuard Lock(List);
    List.Clear();
  }

  // Fills the conditions of all alert types with the same numbers, so a test picks the one that
  // matters through Type alone. Downtime has no count and takes just Value. The returned reference
  // is to the item inside the list, so a test can still change it after adding, but it must not be
  // used once the list is cleared.
  TAlertItem &Add(TAlertType Type, int32_t Value, int32_t Count) {
    auto Item = std::make_unique<TAlertItem>();
    Item->SetAlertType(Type);
    Item->Upload().SetSpeed(Value);
    Item->Upload().SetCount(Count);
    Item->Download().SetSpeed(Value);
    Item->Download().SetCount(Count);
    Item->PingTime().SetPingTime(Value);
    Item->PingTime().SetCount(Count);
    Item->Downtime().SetDowntime(Value);
    Item->LoadedLatency().SetPingTime(Value);
    Item->LoadedLatency().SetCount(Count);
    Item->SendMail().SetEnabled(true);
    Item->SendMail().SetTarget("ops@example.org");
    TLockGuard Lock(List);
    return *List[List.Add(std::move(Item))];
  }
  // Moves the clock 10 seconds before each result, so the first ping of a test is stamped
  // 09:05:10, not 09:05:00. A negative time stands for a lost ping.
  void Pings(std::initializer_list<int> Times) {
    for (int Time : Times) {
      Now += 10s;
      if (Time < 0)
        Buffers.AddFailedPing();
      else
        Buffers.AddSuccessfulPing(Time);
    }
  }

  // A speed test with the given loaded p90 (negative: none measured), idle 12 ms.
  void Loaded(std::initializer_list<int> Values) {
    // Each speed test comes 30 minutes after the one before. Upload and download are Fast, so
    // speed alerts stay quiet and just the latency figures matter.
    for (int Value : Values) {
      Now += 30min;
      TLoadedFigures Latency;
      // The fraction is deliberate input for two outputs: mails print it as "12 ms", while the
      // webhook JSON keeps 12.4.
      Latency.Idle = 12.4;
      // Leaving LoadedP90 at its initial state is how an unmeasured figure is passed on, which
      // must count neither as slow nor as good.
      if (Value >= 0)
        Latency.LoadedP90 = Value;
      Buffers.AddSuccessfulSpeedTest(Fast, Fast, Latency);
    }
  }

  // Now and List are declared before Buffers because Buffers is built from List and its clock
  // reads Now. The clock is called anew for later results, so changing Now is enough to change
  // their time stamps.
  TClockPoint Now = LocalTime(2026, 3, 7, 9, 5, 0);
  TAlertList List;
  TAlertBuffers Buffers{List, [this] { return Now; }};
  std::vector<TMailMessage> Mails;
};

} // namespace

TEST_F(AlertBuffersTest, PingAlertFiresOnceEveryCountQualifyingResults) {
  Add(atPingTime, 100, 3);
  // Two of the three needed results are in, so nothing may fire yet. The third one fires, and the
  // counting then starts afresh: results four and five are silent and the sixth fires again.
  Pings({150, 150});
  EXPECT_EQ(Mails.size(), 0u);
  Pings({150});
  EXPECT_EQ(Mails.size(), 1u);
  Pings({150, 150});
  EXPECT_EQ(Mails.size(), 1u);
  Pings({150});
  EXPECT_EQ(Mails.size(), 2u);
}

TEST_F(AlertBuffersTest, LostOrGoodResultOrEqualThresholdPreventsTheAlert) {
  Add(atPingTime, 100, 3);
  // Three of these four are slow, but the run must be unbroken: the lost ping ends the first run,
  // leaving two. The next 150 makes it three.
  Pings({150, -1, 150, 150});
  EXPECT_EQ(Mails.size(), 0u) << "a lost ping is not slow";
  Pings({150});
  EXPECT_EQ(Mails.size(), 1u) << "three qualifying results after the lost one";
  // None of these builds a run of three: 100 is not above 100, the first 150 stands alone because
  // 20 ends its run, and the last 150 is again the first of a new one.
  Pings({100, 100, 100, 150, 20, 150});
  EXPECT_EQ(Mails.size(), 1u) << "equal to the threshold does not count";
}

TEST_F(AlertBuffersTest, SpeedAlertsWatchTheirOwnDirectionAndTheirPeak) {
  // The threshold of 10 Mbit equals 1250000 bytes per second, the value the cases below sit on or
  // just under.
  Add(atUpload, 10, 2);
  Buffers.AddSuccessfulSpeedTest(Fast, Slow);
  Buffers.AddSuccessfulSpeedTest(Fast, Slow);
  EXPECT_EQ(Mails.size(), 0u) << "download results do not matter";
  // Two slow uploads with a failed test between them do not make the run of two that the alert
  // asks for.
  Buffers.AddSuccessfulSpeedTest(Slow, Fast);
  Buffers.AddFailedSpeedTest();
  Buffers.AddSuccessfulSpeedTest(Slow, Fast);
  EXPECT_EQ(Mails.size(), 0u) << "a failed test is not slow";
  // The peak is exactly 10 Mbit, so this result ends any run. Its second figure of 1 would be far
  // below the threshold if it were the one compared.
  Buffers.AddSuccessfulSpeedTest({1250000, 1}, Fast);
  EXPECT_EQ(Mails.size(), 0u) << "a peak equal to the threshold does not count";
  // One byte per second under the threshold is enough to qualify. It is the first of a new run,
  // and the Slow result after it completes the two.
  Buffers.AddSuccessfulSpeedTest({1249999, 1249999}, Fast);
  EXPECT_EQ(Mails.size(), 0u);
  Buffers.AddSuccessfulSpeedTest(Slow, Fast);
  ASSERT_EQ(Mails.size(), 1u);

  // With a count of 1 a single slow download fires. The upload in that result is Fast, so the
  // upload alert adds no mail of its own.
  Add(atDownload, 10, 1);
  Buffers.AddSuccessfulSpeedTest(Fast, Slow);
  ASSERT_EQ(Mails.size(), 2u);
  EXPECT_NE(Mails[1].Subject.find("Download speed alert"), std::string::npos);
}

TEST_F(AlertBuffersTest, FewerResultsThanCountOrCountZeroNeverFire) {
  // Three ways not to fire: four results where five are needed, a count of zero, and a downtime
  // alert that lost pings or slow ones do not trigger through the ping results.
  Add(atPingTime, 100, 5);
  Add(atPingTime, 100, 0);
  Add(atDowntime, 0, 1);
  Pings({150, 150, 150, 150});
  EXPECT_EQ(Mails.size(), 0u);
  // Evaluating all types again over the same results must not change the outcome either.
  Buffers.CheckAlerts(TAlertTypes::All());
  EXPECT_EQ(Mails.size(), 0u);
}

TEST_F(AlertBuffersTest, AlertsWithEqualConditionsFireIndependently) {
  // Progress is kept per alert and not per condition, so a twin does not use up the results of the
  // other. The mails come in list order.
  TAlertItem &A = Add(atPingTime, 100, 2);
  TAlertItem &B = Add(atPingTime, 100, 2);
  B.SendMail().SetTarget("second@example.org");
  Pings({150, 150});
  ASSERT_EQ(Mails.size(), 2u);
  EXPECT_EQ(Mails[0].Target, "ops@example.org");
  EXPECT_EQ(Mails[1].Target, "second@example.org");
  EXPECT_FALSE(A.Guid() == B.Guid());
}

TEST_F(AlertBuffersTest, NewAlertFiresAtOnceOnHistoryAndAnEditedOneKeepsItsMarks) {
  // The results are stored although no alert exists yet, which is what lets an alert added later
  // fire on them.
  Pings({150, 150, 150, 150});
  TAlertItem Alert;
  Alert.SetAlertType(atPingTime);
  Alert.PingTime().SetCount(3);
  Alert.PingTime().SetPingTime(100);
  Alert.SendMail().SetEnabled(true);
  Alert.SendMail().SetTarget("ops@example.org");
  // Going through JSON carries the GUID along, and the GUID is what ties an alert to the results
  // it has already handled.
  std::string Text = ManagedListToJson(std::vector<TAlertItem *>{&Alert});
  {
    TLockGuard Lock(List);
    List.SetAsJson(Text);
  }
  // Updated makes the buffers evaluate the changed list at once, without waiting for another
  // result.
  List.Updated();
  ASSERT_EQ(Mails.size(), 1u);
  // Two heading lines, three result rows and three closing lines. Four results are stored, but the
  // mail lists no more than the count asks for.
  EXPECT_EQ(Mails[0].Body.size(), 2u + 3u + 3u);

  // The edit replaces the list item with one of the same GUID, so its marks must survive the
  // replacement. If they were lost, every saved edit would mail old results again.
  Alert.SendMail().SetTarget("edited@example.org");
  {
    TLockGuard Lock(List);
    List.SetAsJson(ManagedListToJson(std::vector<TAlertItem *>{&Alert}));
  }
  List.Updated();
  EXPECT_EQ(Mails.size(), 1u) << "same GUID: the results are already handled";

  // The same settings under a fresh GUID have no marks, so the same four pings fire once more.
  Alert.SetGuid(TGuid::NewGuid());
  {
    TLockGuard Lock(List);
    List.SetAsJson(ManagedListToJson(std::vector<TAlertItem *>{&Alert}));
  }
  List.Updated();
  EXPECT_EQ(Mails.size(), 2u) << "a new GUID is a new alert";
}

TEST_F(AlertBuffersTest, BuffersKeepOnlyWhatTheLargestCountNeeds) {
  Add(atPingTime, 100, 3);
  Add(atUpload, 10, 2);
  // Far more results than needed are added, to show that both buffers stop growing. Failed speed
  // tests take up room like successful ones.
  for (int I = 0; I < 1000; ++I) {
    Buffers.AddSuccessfulPing(20);
    Buffers.AddFailedSpeedTest();
  }
  // Counts of 3 and 2 lead to the same size, so small counts share a lower bound.
  EXPECT_EQ(Buffers.PingBufferCount(), 116u);
  EXPECT_EQ(Buffers.SpeedBufferCount(), 116u);
  // A larger count must raise the limit, or the alert could never see enough results to fire. Here
  // 300 results are needed and 316 are kept.
  Add(atPingTime, 100, 300);
  for (int I = 0; I < 1000; ++I)
    Buffers.AddSuccessfulPing(20);
  EXPECT_EQ(Buffers.PingBufferCount(), 316u);
}

TEST_F(AlertBuffersTest, MailTextsToTheCharacter) {
  const std::string Host = GetLocalComputerName();
  Add(atPingTime, 100, 2);
  // The clock starts at 09:05:00 and moves 10 seconds per ping, which gives the :10 and :20 in the
  // rows. Cells are padded with spaces up to the end of the line, and these spaces are part of the
  // expected text.
  Pings({150, 3000});
  ASSERT_EQ(Mails.size(), 1u);
  EXPECT_EQ(Mails[0].Subject, "[" + Host + "] Ping time alert");
  EXPECT_EQ(Mails[0].Target, "ops@example.org");
  EXPECT_EQ(Mails[0].Body, (std::vector<std::string>{
                               "Date and Time                  Ping time           ",
                               "===================================================",
                               "2026-03-07 09:05:10            150 ms              ",
                               "2026-03-07 09:05:20            3000 ms             ",
                               "",
                               "--",
                               "Ping time is above 100 ms in 2 tests",
                           }));

  {
    TLockGuard Lock(List);
    List.Clear();
  }
  Add(atDownload, 10, 1);
  // 6912500 * 8 is 55.3 Mbit and 1187500 * 8 is 9.50 Mbit: both are printed with three significant
  // digits. The download is under 10 Mbit and fires. The clock has not moved, so the row repeats
  // the time of the last ping.
  Buffers.AddSuccessfulSpeedTest({6912500, 1}, {1187500, 1});
  ASSERT_EQ(Mails.size(), 2u);
  EXPECT_EQ(Mails[1].Subject, "[" + Host + "] Download speed alert");
  EXPECT_EQ(Mails[1].Body,
            (std::vector<std::string>{
                "Date and Time                  Upload               Download            ",
                "========================================================================",
                "2026-03-07 09:05:20            55.3 Mbit            9.50 Mbit           ",
                "",
                "--",
                "Download speed drops below 10 Mbit in 1 test",
            }));

  // This alert is never put in the list. ExecuteAlert takes the alert and its results directly,
  // which allows the text to be checked without an outage being simulated.
  TAlertItem Down;
  Down.SetAlertType(atDowntime);
  Down.Downtime().SetDowntime(60);
  Down.SendMail().SetEnabled(true);
  Down.SendMail().SetTarget("ops@example.org");
  // Two items describe an outage by its start and its end. From 08:00:00 to 08:02:05 is 125
  // seconds, the value of the Duration row.
  TPingBufferItem Start(NoPingReply, LocalTime(2026, 3, 7, 8, 0, 0));
  TPingBufferItem End(NoPingReply, LocalTime(2026, 3, 7, 8, 2, 5));
  Buffers.ExecuteAlert(Down, {&Start, &End}, true);
  ASSERT_EQ(Mails.size(), 3u);
  EXPECT_EQ(Mails[2].Subject, "[" + Host + "] Downtime alert");
  EXPECT_EQ(Mails[2].Body, (std::vector<std::string>{
                               "Date and Time                  Ping time           ",
                               "===================================================",
                               "2026-03-07 08:00:00            Ping failed         ",
                               "...                            ...                 ",
                               "2026-03-07 08:02:05            Ping failed         ",
                               "Duration                       125 seconds         ",
                               "",
                               "--",
                               "Downtime is more than 60 seconds",
                           }));

  // The test alert: no results at all.
  TAlertItem Upload;
  // A count of zero keeps an alert from firing by evaluation, but executing it directly still
  // gives a mail with headings and closing lines around no rows. The wording is "test" for 0 and 1
  // and "tests" from 2.
  Upload.Upload().SetSpeed(500);
  Upload.Upload().SetCount(0);
  Upload.SendMail().SetEnabled(true);
  Upload.SendMail().SetTarget("ops@example.org");
  Buffers.ExecuteAlert(Upload, {}, false);
  ASSERT_EQ(Mails.size(), 4u);
  EXPECT_EQ(Mails[3].Body,
            (std::vector<std::string>{
                "Date and Time                  Upload               Download            ",
                "========================================================================",
                "",
                "--",
                "Upload speed drops below 500 Mbit in 0 test",
            }));
  // With no results there are no start, end or Duration rows: two heading lines and three closing
  // lines remain.
  Buffers.ExecuteAlert(Down, {}, false);
  ASSERT_EQ(Mails.size(), 5u);
  EXPECT_EQ(Mails[4].Body.size(), 5u);
}

TEST_F(AlertBuffersTest, LoadedLatencyAlertCountsSpeedTestsWithLoadedLatencyAboveTheThreshold) {
  Add(atLoadedLatency, 200, 2);
  Loaded({250});
  Buffers.AddFailedSpeedTest();
  // No two neighbours qualify here: the failed test separates the first two 250s, -1 separates 250
  // from 300, and 200 is equal to the threshold. The final 400 leaves a run of one.
  Loaded({250, -1, 300, 200, 400});
  EXPECT_EQ(Mails.size(), 0u) << "failed, unmeasured and equal results do not count";
  // These pings add 30 seconds to the clock but do not interrupt the run of speed tests, so the
  // 401 below completes the pair begun by 400. That is also why its row reads 12:35:30 and not
  // 12:35:00.
  Pings({500, 500, 500});
  EXPECT_EQ(Mails.size(), 0u) << "idle pings are not its concern";
  Loaded({401});
  ASSERT_EQ(Mails.size(), 1u);
  EXPECT_EQ(Mails[0].Subject, "[" + GetLocalComputerName() + "] Latency under load alert");
  EXPECT_EQ(Mails[0].Body,
            (std::vector<std::string>{
                "Date and Time                  Idle                 Loaded              ",
                "========================================================================",
                "2026-03-07 12:05:00            12 ms                400 ms              ",
                "2026-03-07 12:35:30            12 ms                401 ms              ",
                "",
                "--",
                "Latency under load is above 200 ms in 2 tests",
            }));
  // The two results already reported are used up. This 300 is the first of a new pair and the next
  // one fires.
  Loaded({300});
  EXPECT_EQ(Mails.size(), 1u) << "re-armed only after Count further results";
  Loaded({300});
  EXPECT_EQ(Mails.size(), 2u);
}

TEST_F(AlertBuffersTest, RecoveryNoticeAfterCountGoodResultsOnlyWhenAskedFor) {
  // Recovery needs as many good results in a row as the alert needs bad ones: two here for pings
  // and uploads, one for latency.
  Add(atPingTime, 100, 2).SetRecovery(true);
  Add(atUpload, 10, 2).SetRecovery(true);
  Add(atLoadedLatency, 200, 1).SetRecovery(true);
  Add(atPingTime, 100, 2); // without recovery notices
  // Returns the subjects without the "[host] " prefix and empties Mails, so a call reports just
  // what came since the previous call.
  auto Subjects = [this] {
    std::vector<std::string> Result;
    for (const TMailMessage &Mail : Mails)
      Result.push_back(Mail.Subject.substr(Mail.Subject.find(']') + 2));
    Mails.clear();
    return Result;
  };
  using TList = std::vector<std::string>;
  Pings({50, 50});
  EXPECT_EQ(Subjects(), TList{}) << "nothing to recover from";
  // Both ping alerts fire on this pair, but just the one with recovery set may report the return
  // to normal later.
  Pings({150, 150});
  EXPECT_EQ(Subjects(), (TList{"Ping time alert", "Ping time alert"}));
  // The lost ping splits the good results into runs of one. The next 50 follows a 50 directly and
  // completes the two.
  Pings({50, -1, 50});
  EXPECT_EQ(Subjects(), TList{}) << "a lost ping is not good";
  Pings({50});
  EXPECT_EQ(Subjects(), TList{"Ping time alert: back to normal"});
  // Once the recovery is reported, the alert has to fire again before there can be another notice.
  Pings({50, 50});
  EXPECT_EQ(Subjects(), TList{}) << "once per alert";

  // The two Slow results fire the alert. After the failed test the first Fast is one good result
  // and the next one is the second, which brings the recovery.
  Buffers.AddSuccessfulSpeedTest(Slow, Fast);
  Buffers.AddSuccessfulSpeedTest(Slow, Fast);
  Buffers.AddFailedSpeedTest();
  Buffers.AddSuccessfulSpeedTest(Fast, Fast);
  EXPECT_EQ(Subjects(), TList{"Upload speed alert"}) << "a failed test is not good";
  Buffers.AddSuccessfulSpeedTest(Fast, Fast);
  EXPECT_EQ(Subjects(), TList{"Upload speed alert: back to normal"});

  Loaded({300, -1});
  EXPECT_EQ(Subjects(), TList{"Latency under load alert"}) << "unmeasured is not good";
  Loaded({150});
  ASSERT_EQ(Mails.size(), 1u);
  EXPECT_EQ(Mails[0].Subject,
            "[" + GetLocalComputerName() + "] Latency under load alert: back to normal");
  // The recovery closes with the text of the alert's own condition behind a prefix, so the reader
  // can tell which alert it ends.
  EXPECT_EQ(Mails[0].Body.back(), "Back to normal: Latency under load is above 200 ms in 1 test");
  // Ten pings add 100 seconds and three speed tests add 90 minutes to 09:05:00, which gives
  // 10:36:40. The row therefore belongs to the good result, not to the one that fired.
  EXPECT_EQ(Mails[0].Body[2].substr(0, 19), "2026-03-07 10:36:40");
}

TEST_F(AlertBuffersTest, DowntimeWithRecoveryFiresDuringTheOutageAndSaysWhenItIsBack) {
  // Both alerts have the same threshold, so any difference in what they send comes from the
  // recovery flag.
  TAlertItem &Notify = Add(atDowntime, 60, 0);
  Notify.SetRecovery(true);
  Add(atDowntime, 60, 0); // the first release's rule: one alert at the end
  const TClockPoint Start = Now;
  // The arguments are the start of the outage, how long it has lasted so far and whether it is
  // over. Now plays no part: the times in the mails come from Start plus the duration.
  Buffers.CheckDowntime(Start, 30s, false);
  EXPECT_EQ(Mails.size(), 0u);
  // At 61 seconds the alert with recovery fires while the outage goes on. At 71 seconds it has
  // already been reported and stays silent.
  Buffers.CheckDowntime(Start, 61s, false);
  Buffers.CheckDowntime(Start, 71s, false);
  ASSERT_EQ(Mails.size(), 1u);
  // The duration is the one at the moment of firing, not the final one.
  EXPECT_EQ(Mails[0].Body[5], "Duration                       61 seconds          ");
  // The end of the outage sends two mails: the recovery of the first alert, then the one and only
  // alert of the second. 09:05:00 plus 125 seconds is 09:07:05.
  Buffers.CheckDowntime(Start, 125s, true);
  ASSERT_EQ(Mails.size(), 3u);
  EXPECT_EQ(Mails[1].Subject, "[" + GetLocalComputerName() + "] Downtime alert: back to normal");
  EXPECT_EQ(Mails[1].Body, (std::vector<std::string>{
                               "Date and Time                  Ping time           ",
                               "===================================================",
                               "2026-03-07 09:05:00            Ping failed         ",
                               "...                            ...                 ",
                               "2026-03-07 09:07:05            Connection back     ",
                               "Duration                       125 seconds         ",
                               "",
                               "--",
                               "Back to normal: Downtime is more than 60 seconds",
                           }));
  EXPECT_EQ(Mails[2].Subject, "[" + GetLocalComputerName() + "] Downtime alert");
  // The end row tells the two kinds apart: "Ping failed" in an alert, "Connection back" in a
  // recovery.
  EXPECT_EQ(Mails[2].Body[4], "2026-03-07 09:07:05            Ping failed         ");

  // A short outage: nothing at all.
  Buffers.CheckDowntime(Start, 20s, false);
  // The outage ends after 40 seconds, under the threshold. No alert was sent for it, so there is
  // no recovery to send, and the state of the previous outage must not carry over.
  Buffers.CheckDowntime(Start, 40s, true);
  EXPECT_EQ(Mails.size(), 3u);
}

TEST_F(AlertBuffersTest, WebhookNoticesCarryTheResults) {
  std::vector<TWebhookMessage> Posts;
  // Posts are collected like the mails, so the address is never contacted. Posts outlives its use
  // because the fixture's buffers get no further results after this test.
  Buffers.SetWebhookSink(
      [&Posts](std::unique_ptr<TWebhookMessage> Message) { Posts.push_back(std::move(*Message)); });
  TAlertItem &Alert = Add(atLoadedLatency, 200, 1);
  Alert.SetRecovery(true);
  Alert.SendMail().SetEnabled(false);
  Alert.Webhook().SetEnabled(true);
  Alert.Webhook().SetUrl("http://127.0.0.1:9/hook?token=secret");
  // With a count of 1, the 300 fires and the 100 recovers at once, giving two posts.
  Loaded({300, 100});
  EXPECT_EQ(Mails.size(), 0u);
  ASSERT_EQ(Posts.size(), 2u);
  EXPECT_EQ(Posts[0].Url, "http://127.0.0.1:9/hook?token=secret");
  TJsonObject Fired = TJsonObject::parse(Posts[0].Body);
  EXPECT_EQ(Fired["event"], "alert");
  EXPECT_EQ(Fired["type"], "Latency under load");
  EXPECT_EQ(Fired["threshold"], 200);
  EXPECT_EQ(Fired["unit"], "ms");
  EXPECT_EQ(Fired["count"], 1);
  EXPECT_EQ(Fired["host"], GetLocalComputerName());
  EXPECT_EQ(Fired["results"][0]["loaded_ms"], 300.0);
  EXPECT_EQ(Fired["results"][0]["idle_ms"], 12.4);
  // The clock has since moved on by the second speed test, so the firing happened 30 minutes
  // before Now.
  EXPECT_EQ(Fired["time"], WebhookTimeText(Now - 30min));
  TJsonObject Back = TJsonObject::parse(Posts[1].Body);
  EXPECT_EQ(Back["event"], "recovery");
  EXPECT_EQ(Back["results"][0]["loaded_ms"], 100.0);

  // A template that does not give JSON is caught before it is stored.
  Alert.Webhook().SetTemplate("{\"text\":{{title}}}");
  // The checks take their limits from an agent configuration left at its defaults. The template
  // above puts a placeholder where JSON needs a value, without quotes around it, and so does not
  // parse once filled in.
  const TAlertActionRules Rules = TAlertActionRules::FromConfig(TAgentConfig());
  EXPECT_EQ(ErrorOf([&] { CheckAlertActions(Alert, Rules); }),
            "The webhook template does not give valid JSON");
  Alert.Webhook().SetTemplate("");
  // An address with another scheme is refused, so a webhook cannot be pointed at a local file.
  Alert.Webhook().SetUrl("file:///etc/passwd");
  EXPECT_EQ(ErrorOf([&] { CheckAlertActions(Alert, Rules); }),
            "The webhook address must start with http:// or https://");
}

TEST(CommandLine, WordsAndQuotes) {
  struct TCase {
    const char *Line;
    std::vector<std::string> Words;
  };
  // Double quotes group words, even in the middle of one: x"y z" becomes xy z. Single quotes, $, ;
  // and backticks are ordinary characters, since no shell is involved, and so 'a b' falls into two
  // words.
  const TCase Cases[] = {
      {"prog", {"prog"}},
      {"  /bin/prog  a\tb ", {"/bin/prog", "a", "b"}},
      {"\"/opt/my tools/run\" \"two words\" x\"y z\"", {"/opt/my tools/run", "two words", "xy z"}},
      {"prog \"\" $HOME;rm `x` 'a b'", {"prog", "", "$HOME;rm", "`x`", "'a", "b'"}},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(SplitCommandLine(C.Line), C.Words) << C.Line;
  // An unclosed quote is an error, and so is a line that names no program. An empty pair of quotes
  // is fine as an argument but not as the first word.
  for (const char *Bad : {"", "   ", "prog \"open", "\"\" arg"})
    EXPECT_THROW(SplitCommandLine(Bad), std::invalid_argument) << Bad;
}

TEST(ProgramAction, OnlyExecutablesInsideTheProgramFolderAreAllowed) {
  TTempDir Root("vtr-programs");
  const std::string Dir = Root.File("alerts");
  std::filesystem::create_directories(Dir + "/sub");
  // Two files are executable and plain.txt is not, which separates the refusal for a wrong place
  // from the one for a wrong kind of file.
  for (const char *Name : {"notify.sh", "sub/deep.sh", "plain.txt"}) {
    std::string Path = Root.WriteFile(std::string("alerts/") + Name, "#!/bin/sh\n");
    ::chmod(Path.c_str(), std::string(Name) == "plain.txt" ? 0644 : 0755);
  }
  std::string Outside = Root.WriteFile("outside.sh", "#!/bin/sh\n");
  ::chmod(Outside.c_str(), 0755);
  // The links cover each way across the folder's border: two lead to programs outside, one stays
  // inside, and "up" turns a path that looks inside into one that leaves.
  std::filesystem::create_symlink("/bin/sh", Dir + "/shell");
  std::filesystem::create_symlink(Outside, Dir + "/escape");
  std::filesystem::create_symlink(Dir + "/notify.sh", Dir + "/inside-link");
  std::filesystem::create_symlink(Root.Path(), Dir + "/up");

  // Whether a path is inside is decided by where it really leads, so inside-link is accepted and
  // comes back as notify.sh. A bare name is looked up in the folder, but a relative path with a
  // slash is refused, even sub/deep.sh, which exists there.
  struct {
    std::string Line;
    std::string Expected; // real path, or the refusal
  } Cases[] = {
      {Dir + "/notify.sh \"a b\"", Dir + "/notify.sh"},
      {"notify.sh arg", Dir + "/notify.sh"},
      {"\"" + Dir + "/sub/deep.sh\"", Dir + "/sub/deep.sh"},
      {Dir + "/inside-link", Dir + "/notify.sh"},
      {"/bin/sh -c \"id\"", "Program /bin/sh is not in " + Dir},
      {Dir + "/shell -c id", "Program " + Dir + "/shell is not in " + Dir},
      {Dir + "/escape", "Program " + Dir + "/escape is not in " + Dir},
      {Dir + "/up/outside.sh", "Program " + Dir + "/up/outside.sh is not in " + Dir},
      {Dir + "/../outside.sh", "Program " + Dir + "/../outside.sh is not in " + Dir},
      {Dir + "/sub/../../outside.sh", "Program " + Dir + "/sub/../../outside.sh is not in " + Dir},
      {"sub/deep.sh", "Program sub/deep.sh is not in " + Dir},
      {"./notify.sh", "Program ./notify.sh is not in " + Dir},
      {"../outside.sh", "Program ../outside.sh is not in " + Dir},
      {Dir, "Program " + Dir + " is not in " + Dir},
      {Dir + "/plain.txt", "Program " + Dir + "/plain.txt is not an executable file in " + Dir},
      {Dir + "/missing", "Program " + Dir + "/missing is not an executable file in " + Dir},
      {Dir + "/sub", "Program " + Dir + "/sub is not an executable file in " + Dir},
  };
  // One comparison serves both outcomes: an accepted program is compared as a path and a refused
  // one by its message. A case that goes the wrong way fails because the two texts differ.
  for (const auto &C : Cases) {
    try {
      EXPECT_EQ(AllowedProgram(C.Line, Dir), C.Expected) << C.Line;
    } catch (const EProgramRefused &E) {
      EXPECT_EQ(E.what(), C.Expected) << C.Line;
    }
  }
  // A program folder that does not exist allows nothing, and StartProcess applies the same rule
  // itself, so a caller cannot start a program by skipping the check.
  EXPECT_THROW(AllowedProgram("/bin/true", Root.File("no-such-folder")), EProgramRefused);
  EXPECT_THROW(StartProcess("/bin/sh -c true", Dir), EProgramRefused);
}

// Capability sets of a process as /proc shows them ("CapBnd:\t0000...").
std::map<std::string, std::string> CapabilityLines(const std::string &StatusFile) {
  // Maps the name before the colon to the text after the tab. A file that cannot be opened gives
  // an empty map, so a lookup then yields an empty string and the comparisons with a full set of
  // digits fail.
  std::map<std::string, std::string> Lines;
  std::ifstream File(StatusFile);
  std::string Line;
  while (std::getline(File, Line))
    if (Line.rfind("Cap", 0) == 0)
      Lines[Line.substr(0, Line.find(':'))] = Line.substr(Line.find('\t') + 1);
  return Lines;
}

// Raises CAP_NET_RAW into this thread's ambient set, as systemd does for the service,
// and clears it again at the end.
class TAmbientNetRaw {
public:
  // A capability can be raised into the ambient set only if it is both permitted and inheritable,
  // so the inheritable bit is set first. Without the permission one of the calls fails and Raised
  // stays false.
  TAmbientNetRaw() {
    ::syscall(SYS_capget, &FHeader, FSaved);
    // The change is made on a copy, because FSaved is needed unchanged to restore the thread.
    __user_cap_data_struct Data[_LINUX_CAPABILITY_U32S_3];
    std::copy(std::begin(FSaved), std::end(FSaved), Data);
    Data[0].inheritable |= 1u << CAP_NET_RAW;
    Raised = ::syscall(SYS_capset, &FHeader, Data) == 0 &&
             ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0) == 0;
  }
  // Restores the thread for the tests that run after this one in the same process. The clearing
  // covers the whole ambient set, not just the capability raised here.
  ~TAmbientNetRaw() {
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    ::syscall(SYS_capset, &FHeader, FSaved);
  }
  bool Raised = false;

private:
  // Process id 0 means the calling thread. Version 3 of the interface splits each set over two
  // 32-bit parts, hence the array.
  __user_cap_header_struct FHeader{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct FSaved[_LINUX_CAPABILITY_U32S_3] = {};
};

TEST(ProgramAction, ProgramStartsWithoutAnyCapability) {
  TAmbientNetRaw Ambient;
  if (!Ambient.Raised)
    GTEST_SKIP() << "the test needs a process that holds CAP_NET_RAW (root)";
  // Capabilities belong to a thread, so the thread's own status is read. If the ambient set were
  // empty here, the child would have nothing to inherit and the test would prove nothing.
  ASSERT_NE(CapabilityLines("/proc/thread-self/status")["CapAmb"], "0000000000000000");
  TTempDir Dir("vtr-caps");
  const std::string Out = Dir.File("status");
  // The output is written under another name and then renamed, so the file appears under its final
  // name only when complete. The status is that of cat, a child of the script, and so shows what
  // the script passes on.
  std::string Script = Dir.WriteFile(
      "caps.sh", "#!/bin/sh\ncat /proc/self/status > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
  ::chmod(Script.c_str(), 0755);
  StartProcess("caps.sh " + Out, Dir.Path());
  // Waits at most about 3 seconds. If the file never comes, the comparisons below fail on empty
  // strings instead of the test hanging.
  for (int I = 0; I < 300 && !std::filesystem::exists(Out); ++I)
    std::this_thread::sleep_for(10ms);
  auto Lines = CapabilityLines(Out);
  for (const char *Set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
    EXPECT_EQ(Lines[Set], "0000000000000000") << Set;
}

TEST(ProgramAction, ChildIsReapedWithoutWaitingForIt) {
  // The entry in /proc of a finished process stays until its exit status has been collected. Its
  // disappearance thus shows that the child was reaped, though the test never waits for it.
  pid_t Pid = StartProcess("/bin/true", "/bin");
  std::string Proc = "/proc/" + std::to_string(Pid);
  for (int I = 0; I < 300 && std::filesystem::exists(Proc); ++I)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(Proc)) << "no zombie left";
}

TEST(ProgramAction, AlertRunsTheProgramWithItsWordsAndQueuesTheMailAfterwards) {
  TTempJournal Journal;
  // The space in the folder name makes the test fail if the quotes around the script or the output
  // path are not respected.
  std::string Dir = Journal.Dir() + "/with space";
  std::filesystem::create_directories(Dir);
  std::string Script = Dir + "/notify.sh";
  {
    std::ofstream File(Script);
    // Prints the first two arguments and the number of arguments, then renames the finished file
    // to the name in the third. The polling below can therefore not read half a result.
    File << "#!/bin/sh\nprintf '%s|%s|%s' \"$1\" \"$2\" \"$#\" > \"$3.tmp\" && mv \"$3.tmp\" "
            "\"$3\"\n";
  }
  ::chmod(Script.c_str(), 0755);
  std::string Output = Dir + "/out.txt";

  TAlertList List;
  TAlertBuffers Buffers(List);
  TAlertActionRules Rules;
  Rules.ProgramDir = Dir;
  Buffers.SetActionRules(Rules);
  std::vector<std::string> Subjects;
  Buffers.SetMailSink(
      [&Subjects](std::unique_ptr<TMailMessage> Message) { Subjects.push_back(Message->Subject); });
  TAlertItem Alert;
  Alert.SetAlertType(atPingTime);
  Alert.Execute().SetEnabled(true);
  // The line splits into the script and three arguments. $HOME;echo must arrive as it stands, as a
  // shell would have expanded the variable and run echo.
  Alert.Execute().SetFileName("\"" + Script + "\" \"a b\" $HOME;echo \"" + Output + "\"");
  Alert.SendMail().SetEnabled(true);
  Alert.SendMail().SetTarget("ops@example.org");
  Buffers.ExecuteAlert(Alert, {}, false);
  // The mail is already handed over when ExecuteAlert returns, while the program may still be
  // running, so its output has to be polled for.
  EXPECT_EQ(Subjects.size(), 1u);
  for (int I = 0; I < 300 && !std::filesystem::exists(Output); ++I)
    std::this_thread::sleep_for(10ms);
  std::ifstream File(Output);
  std::string Text((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Text, "a b|$HOME;echo|3");

  // A program that may not start: an error for the test alert, and no e-mail.
  Alert.Execute().SetFileName("/nonexistent/vantor-program --flag");
  const std::string Refused =
      "Failed to run /nonexistent/vantor-program --flag: Program /nonexistent/vantor-program "
      "is not in " +
      Dir;
  // The last argument is false for a test alert, and then the refusal reaches the caller. The
  // program comes before the mail, so the exception also keeps the mail from being queued.
  try {
    Buffers.ExecuteAlert(Alert, {}, false);
    ADD_FAILURE() << "no error";
  } catch (const std::exception &E) {
    EXPECT_EQ(E.what(), Refused);
  }
  EXPECT_EQ(Subjects.size(), 1u);

  // During evaluation: one warning, and the e-mail still goes; the firing's line says so.
  Buffers.ExecuteAlert(Alert, {}, true);
  EXPECT_EQ(Subjects.size(), 2u);
  // Exactly two entries shows that the two test alerts above wrote nothing to the journal. The
  // warning about the program comes first, then the line for the firing.
  auto Entries = Journal.Entries();
  ASSERT_EQ(Entries.size(), 2u);
  EXPECT_EQ(Entries[0].Type, 1);
  EXPECT_EQ(Entries[0].Text, Refused);
  EXPECT_EQ(Entries[1].Type, 2);
  EXPECT_EQ(Entries[1].Text, AlertFiringText(Alert, "program failed, e-mail queued"));
}

TEST_F(AlertBuffersTest, AProgramRunsAtMostOnceAMinuteAndHearsOfTheRecoveryOfWhatItHeard) {
  TTempJournal Journal;
  const std::string Script = Journal.Dir() + "/notice.sh", Log = Journal.Dir() + "/notices";
  {
    std::ofstream File(Script);
    // Appends the event name, so the file becomes a history of the program's starts in order.
    File << "#!/bin/sh\necho \"$VANTOR_EVENT\" >> \"$1\"\n";
  }
  ::chmod(Script.c_str(), 0755);
  TAlertActionRules Rules;
  Rules.ProgramDir = Journal.Dir();
  Buffers.SetActionRules(Rules);
  // The minute between starts is measured on this clock, not on Now. Pings moves Now by 10 seconds
  // on its own, while Steady moves by exactly what a step says.
  auto Steady = std::chrono::steady_clock::time_point() + 24h;
  Buffers.SetProgramClock([&Steady] { return Steady; });
  TAlertItem &Alert = Add(atPingTime, 100, 1);
  Alert.SetRecovery(true);
  Alert.Execute().SetEnabled(true);
  Alert.Execute().SetFileName("notice.sh \"" + Log + "\"");
  // Waits until at least Count lines are there, then returns whatever the file holds. The file is
  // cumulative, so a start that was not expected but shows up late still spoils the comparison of
  // a later step.
  auto Notices = [&Log](size_t Count) {
    std::vector<std::string> Lines;
    for (int I = 0; I < 300; ++I) { // hang guard: the programs run in the background
      Lines.clear();
      std::ifstream File(Log);
      for (std::string Line; std::getline(File, Line);)
        Lines.push_back(Line);
      if (Lines.size() >= Count)
        break;
      std::this_thread::sleep_for(10ms);
    }
    return Lines;
  };
  // Each step: the ping, how far the program clock moves first, the notices heard.
  struct TStep {
    int Ping;
    std::chrono::seconds After;
    std::vector<std::string> Heard;
  };
  // On the program clock the steps fall at 0, 10, 20, 30, 40, 50 and 70 seconds. The alert at 70
  // runs although the recovery ran at 30, so it is the alert's start at 0 that the minute counts
  // from.
  const TStep Steps[] = {
      {150, 0s, {"alert"}},
      {150, 10s, {"alert"}}, // a repeat within the minute: no start
      {150, 10s, {"alert"}},
      {50, 10s, {"alert", "recovery"}},           // the recovery of what it heard
      {150, 10s, {"alert", "recovery"}},          // still within the minute of the first
      {50, 10s, {"alert", "recovery"}},           // so its recovery is not heard either
      {150, 20s, {"alert", "recovery", "alert"}}, // a minute after the first start
  };
  for (const TStep &Step : Steps) {
    Steady += Step.After;
    Pings({Step.Ping});
    EXPECT_EQ(Notices(Step.Heard.size()), Step.Heard) << "after " << Step.Ping;
  }
  // Five alerts and two recoveries: the limit holds back programs, not mails.
  EXPECT_EQ(Mails.size(), 7u) << "every notice is still mailed";
  // A console's test runs the program whenever it is asked.
  Buffers.ExecuteAlert(Alert, {}, false);
  // The clock still stands at 70, the moment of the last start, so this run shows that a test is
  // exempt from the limit.
  EXPECT_EQ(Notices(4), (std::vector<std::string>{"alert", "recovery", "alert", "test"}));
  const std::string Refused = "Program notice.sh \"" + Log +
                              "\" of the Ping time alert not run: it ran less than a "
                              "minute ago";
  // The steps at 10, 20 and 40 seconds were held back, yet they share one journal entry, which
  // keeps a flapping connection from filling the journal.
  size_t Warnings = 0;
  for (const auto &Entry : Journal.Entries())
    Warnings += Entry.Text == Refused;
  EXPECT_EQ(Warnings, 1u) << "once, however many starts the minute held back";
}

TEST(AlertListStore, LoadsEmptyForMissingNullOrEmptyAndRoundTrips) {
  TTempJournal Journal;
  TAlertList List;
  TSQLiteDBEx &Db = Journal.Db();
  List.SetDatabase([&Db]() -> TSQLiteDBEx & { return Db; });
  // Writes the list's row directly, bypassing the list, to produce contents that Save would not. A
  // null pointer becomes an SQL NULL, which is a different case from a missing row. The database
  // lock ends with the call, before Load runs.
  auto Store = [&Db](const char *Value) {
    TLockGuard Lock(Db);
    TSQLiteQuery Query(Db, "INSERT OR REPLACE INTO CONFIG VALUES ('json.alert', ?)");
    if (Value)
      Db.SetParamAsString(1, Value);
    else
      Db.ParamSetNull(1);
    Db.Exec();
  };
  TLockGuard Lock(List);
  // An item is put in first so that the missing row has something to clear: Load replaces the
  // contents and does not leave the old ones standing.
  List.Add(std::make_unique<TAlertItem>());
  List.Load();
  EXPECT_EQ(List.Count(), 0) << "missing row";
  Store(nullptr);
  List.Load();
  EXPECT_EQ(List.Count(), 0) << "NULL";
  Store("[]");
  List.Load();
  EXPECT_EQ(List.Count(), 0) << "empty list";

  for (TAlertType Type : {atUpload, atDowntime}) {
    auto Item = std::make_unique<TAlertItem>();
    Item->SetAlertType(Type);
    // A name outside ASCII, with angle brackets around the address, checks that the text survives
    // JSON and the database unchanged.
    Item->SendMail().SetTarget("M\xC3\xBCller <m@example.org>");
    List.Add(std::move(Item));
  }
  // The text is taken before saving, and the list is cleared before loading, so equality can come
  // only from what was stored.
  std::string Text = List.AsJson();
  List.Save();
  List.Clear();
  List.Load();
  EXPECT_EQ(List.Count(), 2);
  EXPECT_EQ(List.AsJson(), Text);

  // The row holds valid JSON but a GUID that does not parse. Load throws after the two old items
  // are gone, so a failed load leaves an empty list here, not the previous one.
  Store("[{\"guid\":\"x\"}]");
  EXPECT_THROW(List.Load(), std::invalid_argument);
  EXPECT_EQ(List.Count(), 0);
}

TEST(AlertListStore, BadElementLeavesTheItemsBeforeIt) {
  TAlertList List;
  TAlertItem A, B;
  std::string Good = ManagedListToJson(std::vector<TAlertItem *>{&A, &B});
  // Cuts off the closing bracket and appends a third element whose GUID is a number, so the error
  // comes after two good items.
  std::string Bad = Good.substr(0, Good.size() - 1) + ",{\"guid\":1}]";
  TLockGuard Lock(List);
  // Loading is not all or nothing: items read before the bad one stay in the list, and a caller
  // that catches the error must expect a partial list.
  EXPECT_THROW(List.SetAsJson(Bad), std::invalid_argument);
  ASSERT_EQ(List.Count(), 2);
  EXPECT_EQ(List[0]->Guid(), A.Guid());
  EXPECT_EQ(List[1]->Guid(), B.Guid());
}

TEST(AlertFiring, JournalLineNamesTheAlertAndWhatEachActionDid) {
  struct TCase {
    TAlertType Type;
    // The text describes what the actions did. An empty one is written as "no actions", so the
    // line never ends in a bare colon.
    const char *Actions;
    const char *Line;
  } Cases[] = {
      {atUpload, "program ran, e-mail queued, webhook queued",
       "Upload speed alert (Upload speed drops below 50 Mbit in 3 tests) fired: program ran, "
       "e-mail queued, webhook queued"},
      {atPingTime, "e-mail not queued",
       "Ping time alert (Ping time is above 50 ms in 3 tests) fired: e-mail not queued"},
      {atDowntime, "", "Downtime alert (Downtime is more than 50 seconds) fired: no actions"},
  };
  // The conditions all get the same numbers, and the type decides which of them the line quotes.
  // Downtime has no count, so its text names none.
  for (const TCase &C : Cases) {
    TAlertItem Alert;
    Alert.SetAlertType(C.Type);
    Alert.Upload().SetSpeed(50);
    Alert.Upload().SetCount(3);
    Alert.PingTime().SetPingTime(50);
    Alert.PingTime().SetCount(3);
    Alert.Downtime().SetDowntime(50);
    EXPECT_EQ(AlertFiringText(Alert, C.Actions), C.Line);
  }
}

TEST(AlertFiring, TwoFiringsLeaveTwoJournalLinesAndTheLaterOneAsTheLastFiring) {
  TTempJournal Journal;
  TClockPoint Now = LocalTimePoint(2026, 3, 7, 9, 5, 0);
  TAlertList List;
  TAlertBuffers Buffers(List, [&Now] { return Now; });
  int Mails = 0;
  Buffers.SetMailSink([&Mails](std::unique_ptr<TMailMessage>) { ++Mails; });
  // Firings are recorded here in addition to the journal, in a table that holds the last firing
  // per alert.
  Buffers.SetFiringDatabase(&Journal.Db());
  auto Alert = std::make_unique<TAlertItem>();
  Alert->SetAlertType(atPingTime);
  Alert->PingTime().SetPingTime(100);
  Alert->PingTime().SetCount(1);
  Alert->SendMail().SetEnabled(true);
  Alert->SendMail().SetTarget("ops@example.org");
  // Read before the alert is moved into the list, after which the local pointer is empty.
  const std::string Guid = Alert->Guid().ToString();
  {
    TLockGuard Lock(List);
    List.Add(std::move(Alert));
  }
  // The pings fall at 09:05:00, :10 and :20. With a count of 1 the first and the last fire by
  // themselves, giving two journal lines.
  Buffers.AddSuccessfulPing(150);
  Now += 10s;
  Buffers.AddSuccessfulPing(20); // a good result: no firing
  Now += 10s;
  Buffers.AddSuccessfulPing(180);
  EXPECT_EQ(Mails, 2);
  std::vector<std::string> Lines;
  for (const auto &Entry : Journal.Entries())
    Lines.push_back(Entry.Text);
  const std::string Line =
      "Ping time alert (Ping time is above 100 ms in 1 test) fired: e-mail queued";
  EXPECT_EQ(Lines, (std::vector<std::string>{Line, Line}));
  // The table is read through a reader opened on the database file. It holds one row for the
  // alert's GUID with the time 09:05:20: the second firing replaced the first.
  TSQLiteReader Reader(TDatabase::DatabasePath(Journal.Dir()));
  EXPECT_EQ(
      Reader.Rows("SELECT GUID, FIRED_TIME, ACTIONS FROM ALERT_FIRED"),
      (std::vector<std::vector<std::string>>{{Guid, "2026-03-07 09:05:20", "e-mail queued"}}));
  {
    TLockGuard Lock(List);
    List.Clear();
  }
}

TEST(AlertFiring, ATestFromAConsoleIsNoFiring) {
  TTempJournal Journal;
  TAlertList List;
  TAlertBuffers Buffers(List);
  Buffers.SetMailSink([](std::unique_ptr<TMailMessage>) {});
  Buffers.SetFiringDatabase(&Journal.Db());
  TAlertItem Alert;
  Alert.SendMail().SetEnabled(true);
  Alert.SendMail().SetTarget("ops@example.org");
  // False marks a test, so even with a firing database set and a mail queued, neither the journal
  // nor the table may change. Otherwise a test would pass for the last real firing.
  Buffers.ExecuteAlert(Alert, {}, false);
  EXPECT_TRUE(Journal.Entries().empty());
  EXPECT_EQ(TSQLiteReader(TDatabase::DatabasePath(Journal.Dir()))
                .Value("SELECT COUNT(*) FROM ALERT_FIRED"),
            "0");
}
