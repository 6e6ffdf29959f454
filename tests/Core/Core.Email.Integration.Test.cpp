/*
 * Runs a mail dispatcher against an SMTP server inside the test process and compares what the
 * server received with what the journal holds. A test queues messages, the dispatcher sends them
 * in the background, and the test waits by polling. Time and the state of the connection come from
 * atomics in the fixtures, read through callbacks, so limits, retries and expiry are tested by
 * setting a clock instead of waiting. One fixture owns a server and starts just before a full
 * hour; the other leaves the server to each test and adds a wall clock that can drift from the
 * steady one.
 */
#include "Core.Config.h"
#include "Core.Email.h"
#include "SmtpServer.h"
#include "TempJournal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

using namespace std::chrono_literals;

namespace {

using TTimePoint = std::chrono::system_clock::time_point;

// The test's steady clock: the same count as its wall clock unless that was set.
std::chrono::steady_clock::time_point SteadyAt(TTimePoint::duration Since) {
  // The two clocks may tick in different units, hence the cast. The result has no relation to the
  // machine's real steady clock and is only meaningful next to other values made here.
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(Since));
}

// Takes today's date from the real clock and replaces the time of day, so hour limits can be
// tested in local time whatever the zone.
TTimePoint LocalTime(int Hour, int Minute) {
  time_t Now = std::time(nullptr);
  struct tm Local;
  localtime_r(&Now, &Local);
  Local.tm_hour = Hour;
  Local.tm_min = Minute;
  Local.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving time applies; the value copied from the
  // present moment could be wrong for the requested hour and shift the result.
  Local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&Local));
}

// The default body holds an empty line and a "--" line. Tests that only look at subjects or counts
// use it unchanged.
std::unique_ptr<TMailMessage> Message(const std::string &Subject,
                                      const std::string &Target = "ops@example.org") {
  auto Result = std::make_unique<TMailMessage>();
  Result->Subject = Subject;
  Result->Target = Target;
  Result->Body = {"first line", "", "--", "last line"};
  return Result;
}

// Dispatchers are local variables of the test bodies, so they are gone before the members that
// their callbacks read through this.
class MailDispatcherTest : public testing::Test {
protected:
  TMailRelay Relay() { return RelayOf(Server); }
  // Static and given the server, so a test with a second server gets the same sender. The display
  // name in the sender lets a test tell the From header from the bare envelope address.
  static TMailRelay RelayOf(const TSmtpServer &Peer) {
    TAgentConfig Config = Peer.MailConfig();
    Config.MailSender = "Vantor Alerts <alerts@vantor.example>";
    return TMailRelay::FromConfig(Config);
  }
  // The callbacks run while the test thread changes Now and Up, which is why both are atomics.
  // Both clocks follow the same count here.
  TMailDispatcher::TOptions Options() {
    TMailDispatcher::TOptions Result;
    Result.Clock = [this] { return TTimePoint(Now.load()); };
    Result.Steady = [this] { return SteadyAt(Now.load()); };
    Result.WakeInterval = 10ms;
    Result.ConnectionUp = [this] { return Up.load(); };
    return Result;
  }
  // Type 0 marks an error in the journal and type 1 a warning; the tests rely on these two
  // numbers.
  std::vector<std::string> Errors() {
    std::vector<std::string> Result;
    for (const auto &Entry : Journal.Entries())
      if (Entry.Type == 0)
        Result.push_back(Entry.Text);
    return Result;
  }
  static bool WaitUntil(const std::function<bool()> &Ready) {
    // Gives up after 500 pauses of 10 ms, about 5 s. Ready is asked once more after the loop, so
    // it must be repeatable without side effects.
    for (int I = 0; I < 500 && !Ready(); ++I)
      std::this_thread::sleep_for(10ms);
    return Ready();
  }

  TTempJournal Journal;
  TSmtpServer Server;
  // One minute before the full hour, so a small step of the clock reaches the next hour's
  // allowance.
  std::atomic<TTimePoint::duration> Now{LocalTime(10, 59).time_since_epoch()};
  std::atomic<bool> Up{true};
};

} // namespace

TEST_F(MailDispatcherTest, DeliversOverImplicitTlsWithAuth) {
  TMailDispatcher Dispatcher(Relay(), Options());
  // The list mixes both separators, a comma inside a quoted name and a UTF-8 name. Splitting at
  // each comma would tear "Night, Shift" apart.
  auto Mail =
      Message("[NODE1] Ping time alert", "ops@example.org; \"Night, Shift\" <night@example.org>, "
                                         "J\xC3\xBCrgen <j@example.org>");
  // Trailing blanks, a leading dot and an empty line must all arrive unchanged. SMTP ends a
  // message with a line holding a single dot, so a leading dot has to be doubled on the wire and
  // undone by the receiver.
  Mail->Body = {"Date and Time                  Ping time           ", ".dot first", "", "--",
                "Ping time is above 100 ms in 3 tests"};
  Dispatcher.Queue(std::move(Mail));
  ASSERT_TRUE(Server.WaitForAccepted(1, 5s));

  TSmtpServer::TReceived Got = Server.Accepted()[0];
  EXPECT_TRUE(Got.Tls);
  EXPECT_EQ(Got.Login, Server.Options().User);
  // The envelope carries the bare address, while the From header below keeps the display name.
  EXPECT_EQ(Got.MailFrom, "alerts@vantor.example");
  EXPECT_EQ(Got.Recipients,
            (std::vector<std::string>{"ops@example.org", "night@example.org", "j@example.org"}));
  EXPECT_EQ(MailHeader(Got.Data, "From"), "Vantor Alerts <alerts@vantor.example>");
  // The header joins the recipients with ", " even where the input had a semicolon, and only the
  // non-ASCII name is encoded, as base64 of its UTF-8 bytes.
  EXPECT_EQ(MailHeader(Got.Data, "To"), "ops@example.org, \"Night, Shift\" <night@example.org>, "
                                        "=?UTF-8?B?SsO8cmdlbg==?= <j@example.org>");
  EXPECT_EQ(MailHeader(Got.Data, "Subject"), "[NODE1] Ping time alert");
  EXPECT_EQ(MailHeader(Got.Data, "Message-ID").find('<'), 0u);
  EXPECT_NE(MailHeader(Got.Data, "Message-ID").find("@vantor.example>"), std::string::npos);
  // Only minute and second of the scripted 10:59:00 are compared; the hour and the zone offset are
  // left open.
  EXPECT_NE(MailHeader(Got.Data, "Date").find(":59:00 "), std::string::npos);
  EXPECT_EQ(MailBody(Got.Data), "Date and Time                  Ping time           \r\n"
                                ".dot first\r\n\r\n--\r\nPing time is above 100 ms in 3 tests\r\n");
  EXPECT_TRUE(Errors().empty());
  // The server accepts a message before the dispatcher can know of it, so the queue may still
  // count it for a moment.
  EXPECT_TRUE(WaitUntil([&] { return Dispatcher.QueuedCount() == 0; }));
}

TEST_F(MailDispatcherTest, TenPerClockHourThenTheNextHourCountsAfresh) {
  TMailDispatcher Dispatcher(Relay(), Options());
  for (int I = 1; I <= 12; ++I)
    Dispatcher.Queue(Message("message " + std::to_string(I)));
  // An empty queue means all twelve were dealt with, by sending or by dropping. Only then is the
  // count of ten final.
  ASSERT_TRUE(WaitUntil([&] { return Dispatcher.QueuedCount() == 0; }));
  ASSERT_EQ(Server.Accepted().size(), 10u);
  EXPECT_EQ(MailHeader(Server.Accepted()[9].Data, "Subject"), "message 10");

  // Only one minute passes, from 10:59 to 11:00. A sliding window of sixty minutes would still
  // refuse message 13; a limit per clock hour starts again at zero.
  Now = LocalTime(11, 0).time_since_epoch();
  Dispatcher.Queue(Message("message 13"));
  ASSERT_TRUE(Server.WaitForAccepted(11, 5s));
  EXPECT_EQ(MailHeader(Server.Accepted()[10].Data, "Subject"), "message 13");
  // The two dropped ones are counted in one line when their hour is over.
  std::vector<std::string> Warnings;
  // The journal is read as soon as message 13 has arrived, so the line about the past hour has to
  // be written before that message is sent.
  for (const auto &Entry : Journal.Entries())
    if (Entry.Type == 1)
      Warnings.push_back(Entry.Text);
  EXPECT_EQ(Warnings, (std::vector<std::string>{
                          "2 alert e-mails dropped this hour (10:00 to 10:59): limit 10"}));
}

TEST_F(MailDispatcherTest, HeldWhileTheConnectionIsDownAndDrainedWhenUp) {
  // Set before the dispatcher exists, or the first message could leave at once.
  Up = false;
  TMailDispatcher Dispatcher(Relay(), Options());
  Dispatcher.Queue(Message("one"));
  Dispatcher.Queue(Message("two"));
  std::this_thread::sleep_for(200ms); // twenty wake-ups
  EXPECT_EQ(Server.Attempts().size(), 0u);
  EXPECT_EQ(Dispatcher.QueuedCount(), 2);

  Up = true;
  ASSERT_TRUE(Server.WaitForAccepted(2, 5s));
  // Messages leave in the order they were queued, also after being held.
  EXPECT_EQ(MailHeader(Server.Accepted()[0].Data, "Subject"), "one");
  EXPECT_EQ(MailHeader(Server.Accepted()[1].Data, "Subject"), "two");
}

// A relay of its own (for its reply to DATA) and a clock the test moves.
class MailRetryTest : public testing::Test {
protected:
  // WallStep is added to the wall clock alone, so a test can set that clock while steady time goes
  // on undisturbed. The short wake interval makes the dispatcher notice a moved clock within
  // milliseconds.
  TMailDispatcher::TOptions Options() {
    TMailDispatcher::TOptions Result;
    Result.Clock = [this] { return TTimePoint(Now.load() + WallStep.load()); };
    Result.Steady = [this] { return SteadyAt(Now.load()); };
    Result.WakeInterval = 5ms;
    Result.ConnectionUp = [this] { return Up.load(); };
    Result.FirstRetry = 1s;
    Result.MaxRetry = 4s;
    return Result;
  }
  // Moves both clocks. The load and the store are separate steps, which holds as long as only the
  // test thread advances time.
  void Advance(std::chrono::seconds Seconds) { Now = Now.load() + Seconds; }
  std::vector<TTempJournal::TEntry> Entries(int Type) {
    std::vector<TTempJournal::TEntry> Result;
    for (const auto &Entry : Journal.Entries())
      if (Entry.Type == Type)
        Result.push_back(Entry);
    return Result;
  }
  // No attempt may start while the clock stands still.
  static void ExpectNoAttemptFor(const TSmtpServer &Server, size_t Count) {
    // Covers about twenty wake-ups of 5 ms. The pause also gives the dispatcher time to note the
    // failure before the caller moves the clock; otherwise the next wait could be counted from the
    // later time.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Server.Attempts().size(), Count);
  }

  TTempJournal Journal;
  std::atomic<TTimePoint::duration> Now{LocalTime(10, 30).time_since_epoch()};
  // How far the wall clock has been set away from Now.
  std::atomic<TTimePoint::duration> WallStep{};
  std::atomic<bool> Up{true};
};

TEST_F(MailRetryTest, TemporaryFailuresBackOffWithOneLinePerStep) {
  TSmtpServer Server({.RejectFirst = 4});
  // Declared after the server and so destroyed before it; keep this order in the tests that bring
  // their own server.
  TMailDispatcher Dispatcher(TMailRelay::FromConfig(Server.MailConfig()), Options());
  Dispatcher.Queue(Message("first"));
  Dispatcher.Queue(Message("second"));
  const int Waits[] = {1, 2, 4, 4}; // doubling from FirstRetry, held at MaxRetry
  // Each round sees one refused attempt, makes sure no other follows while time stands still, then
  // moves the clock by exactly the wait due. The steps add up to 11 s, far from the end of the
  // hour.
  for (size_t Attempt = 1; Attempt <= 4; ++Attempt) {
    ASSERT_TRUE(Server.WaitForAttempts(Attempt, 5s)) << Attempt;
    ExpectNoAttemptFor(Server, Attempt);
    Advance(std::chrono::seconds(Waits[Attempt - 1]));
  }
  ASSERT_TRUE(Server.WaitForAccepted(2, 5s));
  std::vector<std::string> Subjects;
  for (const auto &Attempt : Server.Attempts())
    Subjects.push_back(MailHeader(Attempt.Data, "Subject"));
  // Five attempts for "first", four refused and one accepted, and then one for "second": a message
  // waiting for its retry keeps the later ones behind it.
  EXPECT_EQ(Subjects,
            (std::vector<std::string>{"first", "first", "first", "first", "first", "second"}));
  auto Warnings = Entries(1);
  ASSERT_EQ(Warnings.size(), 4u);
  for (size_t I = 0; I < 4; ++I)
    EXPECT_EQ(Warnings[I].Text, "Sending e-mail \"first\" failed: Weird server reply (SMTP reply "
                                "451); next attempt in " +
                                    std::to_string(Waits[I]) + " s");
  EXPECT_TRUE(Entries(0).empty());
}

TEST_F(MailRetryTest, ConnectionRefusedBacksOffLikeATemporaryFailure) {
  TAgentConfig Config;
  Config.MailHost = "127.0.0.1";
  Config.MailPort = 9; // nothing listens
  Config.MailTls = "none";
  TMailDispatcher Dispatcher(TMailRelay::FromConfig(Config), Options());
  Dispatcher.Queue(Message("nobody home"));
  for (int I = 0; I < 500 && Entries(1).empty(); ++I)
    std::this_thread::sleep_for(10ms);
  // With the clock standing still no second attempt is due, so a further warning in this time
  // would mean that the wait is ignored.
  std::this_thread::sleep_for(100ms);
  auto Warnings = Entries(1);
  ASSERT_EQ(Warnings.size(), 1u);
  // Only the end of the line is compared, as the reason before it is the wording for a failed
  // connection.
  EXPECT_NE(Warnings[0].Text.find("next attempt in 1 s"), std::string::npos) << Warnings[0].Text;
  EXPECT_EQ(Dispatcher.QueuedCount(), 1);
}

TEST_F(MailRetryTest, PermanentRefusalIsDroppedAfterOneRetryWithOneError) {
  struct {
    const char *Name;
    std::string Reply;    // the relay's answer to DATA; empty: a wrong password instead
    const char *Expected; // start of the relay's answer in the error
  } Cases[] = {
      {"550", "550 5.7.1 Recipient refused", "Weird server reply (SMTP reply 550)"},
      {"535", "", "Login denied"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Two refusals use up the first try and the single retry of "refused", so the third attempt,
    // for the message behind it, is accepted. In the password case the server rejects nothing
    // itself, as the login already fails.
    TSmtpServer Server({.RejectFirst = C.Reply.empty() ? 0 : 2,
                        .RejectReply = C.Reply.empty() ? "451 4.3.0 unused" : C.Reply});
    TMailRelay Relay = TMailRelay::FromConfig(Server.MailConfig());
    if (C.Reply.empty())
      Relay.Password = "not-the-password-XYZ";
    // The journal is shared by both cases, so the second one starts with the first one's error in
    // it.
    const size_t Before = Entries(0).size();
    TMailDispatcher Dispatcher(std::move(Relay), Options());
    Dispatcher.Queue(Message("refused"));
    Dispatcher.Queue(Message("behind it"));
    // Time runs at 1 s per 10 ms so that the retry falls due, and stops once one message has left
    // the queue. Even all 500 rounds stay within the hour and far below a day, so neither the
    // limit nor expiry can interfere.
    for (int I = 0; I < 500 && Dispatcher.QueuedCount() == 2; ++I) {
      std::this_thread::sleep_for(10ms);
      Advance(1s);
    }
    auto Errors = Entries(0);
    ASSERT_EQ(Errors.size(), Before + 1);
    const std::string &Text = Errors.back().Text;
    // Searching backwards from position 0 can only match at the start, so this compares the
    // beginning of the line.
    EXPECT_EQ(Text.rfind(std::string("E-mail \"refused\" dropped: the mail relay refused it: ") +
                             C.Expected,
                         0),
              0u)
        << Text;
    EXPECT_EQ(Text.find("not-the-password-XYZ"), std::string::npos);
    if (!C.Reply.empty()) {
      // The message behind it is not held up.
      ASSERT_TRUE(Server.WaitForAccepted(1, 5s));
      EXPECT_EQ(MailHeader(Server.Accepted()[0].Data, "Subject"), "behind it");
      EXPECT_EQ(Server.Attempts().size(), 3u);
    }
  }
}

TEST_F(MailRetryTest, AMessageNotSentWithinADayIsDroppedWithAnError) {
  TSmtpServer Server;
  Up = false;
  TMailDispatcher Dispatcher(TMailRelay::FromConfig(Server.MailConfig()), Options());
  Dispatcher.Queue(Message("stale"));
  Advance(std::chrono::hours(24));
  // About ten wake-ups at the 24 hour mark, where the message must survive; the limit is passed
  // only by the second added below.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Dispatcher.QueuedCount(), 1) << "exactly a day old is still kept";
  Advance(1s);
  for (int I = 0; I < 500 && Dispatcher.QueuedCount() != 0; ++I)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Dispatcher.QueuedCount(), 0);
  auto Errors = Entries(0);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Text, "E-mail \"stale\" dropped: not sent within 24 hours of its alert");
  EXPECT_EQ(Server.Attempts().size(), 0u);
}

// The wait after a failure and the age of a message run on the steady clock: setting the
// wall clock a day back holds no retry back, a day forward expires no message.
TEST_F(MailRetryTest, SettingTheClockNeitherHoldsBackARetryNorExpiresAMessage) {
  TSmtpServer Server({.RejectFirst = 1});
  TMailDispatcher Dispatcher(TMailRelay::FromConfig(Server.MailConfig()), Options());
  Dispatcher.Queue(Message("retried"));
  ASSERT_TRUE(Server.WaitForAttempts(1, 5s));
  // By the wall clock the retry now lies a day ahead. By the steady clock it is still due in one
  // second.
  WallStep = -std::chrono::hours(24);
  ExpectNoAttemptFor(Server, 1);
  Advance(1s);
  ASSERT_TRUE(Server.WaitForAccepted(1, 5s));

  Up = false;
  Dispatcher.Queue(Message("kept"));
  // The connection is down, so the message is still queued when the wall clock jumps from 24 hours
  // behind to 48 hours ahead. Its steady age stays zero.
  WallStep = std::chrono::hours(48);
  // Enough wake-ups for a wrong expiry to happen before the connection returns.
  std::this_thread::sleep_for(50ms);
  Up = true;
  ASSERT_TRUE(Server.WaitForAccepted(2, 5s));
  EXPECT_EQ(MailHeader(Server.Accepted()[1].Data, "Subject"), "kept");
  EXPECT_TRUE(Entries(0).empty());
}

TEST_F(MailDispatcherTest, WithoutAUsableRelayMessagesAreDroppedWithOneWarningEach) {
  {
    TMailDispatcher Dispatcher(TMailRelay(), Options());
    Dispatcher.Queue(Message("no relay"));
    // Read directly after Queue with no waiting, so the message must be turned away inside that
    // call.
    EXPECT_EQ(Dispatcher.QueuedCount(), 0);
  }
  TAgentConfig Config;
  Config.MailHost = Server.Host();
  // Mode 0644 lets other users read the file. FromConfig then journals an error, leaves the
  // password empty and returns a relay that is not usable.
  Config.MailPasswordFile = Server.WritePasswordFile("open-password", 0644);
  TMailRelay Open = TMailRelay::FromConfig(Config);
  EXPECT_FALSE(Open.Usable());
  EXPECT_TRUE(Open.Password.empty());
  {
    TMailDispatcher Dispatcher(std::move(Open), Options());
    Dispatcher.Queue(Message("open file"));
    EXPECT_EQ(Dispatcher.QueuedCount(), 0);
  }
  auto Entries = Journal.Entries();
  // In order: the warning for the first message, the error from reading the configuration, and the
  // warning for the second message.
  ASSERT_EQ(Entries.size(), 3u);
  EXPECT_EQ(Entries[0].Type, 1);
  EXPECT_EQ(Entries[0].Text,
            "E-mail \"no relay\" not sent: no mail relay is configured ([mail] host)");
  EXPECT_EQ(Entries[1].Type, 0);
  EXPECT_NE(Entries[1].Text.find("is accessible by other users (mode 644)"), std::string::npos)
      << Entries[1].Text;
  EXPECT_EQ(Entries[2].Type, 1);
  EXPECT_EQ(Entries[2].Text.rfind("E-mail \"open file\" not sent: The mail password file", 0), 0u);
  EXPECT_EQ(Server.Attempts().size(), 0u);
}

TEST_F(MailDispatcherTest, MessagesWithoutRecipientOrSubjectAreDroppedSilently) {
  TMailDispatcher Dispatcher(Relay(), Options());
  // With the connection down an accepted message would stay in the queue, so a count of zero shows
  // that Queue itself dropped it.
  Up = false;
  Dispatcher.Queue(Message("", "ops@example.org"));
  Dispatcher.Queue(Message("subject", ""));
  // Nothing but separators and blanks, which yields no address.
  Dispatcher.Queue(Message("subject", " ; , "));
  EXPECT_EQ(Dispatcher.QueuedCount(), 0);
  EXPECT_TRUE(Journal.Entries().empty());
}

TEST(MailText, HeaderTextsCannotAddHeaders) {
  TMailMessage Mail;
  // CR and LF each become one blank, which gives the two blanks expected below and keeps the text
  // within the Subject line.
  Mail.Subject = "alert\r\nBcc: victim@example.org";
  Mail.Target = "ops@example.org";
  Mail.Body = {"line"};
  std::string Text = BuildMailText(Mail, "Vantor <a@b>", LocalTime(8, 0), "<id@b>");
  EXPECT_EQ(Text.find("\r\nBcc:"), std::string::npos);
  EXPECT_NE(Text.find("Subject: alert  Bcc: victim@example.org\r\n"), std::string::npos);
  // Only the bare addresses remain: the quoted semicolon does not split, and the empty entry
  // between two commas is skipped.
  EXPECT_EQ(MailAddresses("a@b; \"x; y\" <c@d>,,<e@f>"),
            (std::vector<std::string>{"a@b", "c@d", "e@f"}));
}

TEST_F(MailDispatcherTest, RecipientsThatAreNotMailboxesAreRefusedBeforeSending) {
  TMailDispatcher Dispatcher(Relay(), Options());
  // CR LF ends a command in SMTP, so this recipient would turn into a second RCPT command if it
  // were passed on as it is.
  Dispatcher.Queue(Message("injected", "ops@example.org\r\nRCPT TO:<evil@example.org>"));
  Dispatcher.Queue(Message("fine"));
  ASSERT_TRUE(Server.WaitForAccepted(1, 5s));
  // One attempt, for "fine": the refused message neither reaches the server nor blocks the queue.
  EXPECT_EQ(Server.Attempts().size(), 1u);
  EXPECT_EQ(Server.Accepted()[0].Recipients, std::vector<std::string>{"ops@example.org"});
  EXPECT_EQ(Errors(), std::vector<std::string>{
                          "E-mail \"injected\" not sent: The e-mail recipients hold a control "
                          "character"});
}

TEST_F(MailDispatcherTest, StartTlsCarriesTheLoginOnlyInsideTls) {
  TSmtpServer::TOptions Secure;
  Secure.Tls = "starttls";
  TSmtpServer StartTls(Secure);
  {
    TMailDispatcher Dispatcher(RelayOf(StartTls), Options());
    Dispatcher.Queue(Message("over starttls"));
    ASSERT_TRUE(StartTls.WaitForAccepted(1, 5s));
  }
  EXPECT_TRUE(StartTls.Accepted()[0].Tls);
  EXPECT_EQ(StartTls.Accepted()[0].Login, Secure.User);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(StartTls.AuthAttempts().empty());
  for (const auto &Attempt : StartTls.AuthAttempts())
    EXPECT_TRUE(Attempt.Tls);
  EXPECT_TRUE(Errors().empty());

  // A relay that offers no STARTTLS gets neither the login nor the message.
  TSmtpServer::TOptions Plain;
  Plain.Tls = "plain";
  TSmtpServer NoTls(Plain);
  TMailDispatcher Dispatcher(RelayOf(NoTls), Options());
  Dispatcher.Queue(Message("must not go out"));
  // The failure is logged (a warning while it is retried, or an error).
  auto Failures = [&] {
    std::vector<std::string> Result;
    for (const auto &Entry : Journal.Entries())
      if (Entry.Text.rfind("Sending e-mail \"must not go out\" failed: ", 0) == 0)
        Result.push_back(Entry.Text);
    return Result;
  };
  // The failure must be seen first; the two checks for emptiness would also hold before the
  // dispatcher had tried anything.
  ASSERT_TRUE(WaitUntil([&] { return !Failures().empty(); })) << Journal.Entries().size();
  EXPECT_TRUE(NoTls.AuthAttempts().empty());
  EXPECT_TRUE(NoTls.Attempts().empty());
}
