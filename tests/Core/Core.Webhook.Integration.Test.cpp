// Webhook notices reach a real receiver on loopback with the rules of the alert
// e-mails, and a real agent keeps a webhook through consoles that do not know it.

#include "Common.Alerts.h"
#include "Common.Webhook.h"
#include "Core.Config.h"
#include "Core.Metrics.h"
#include "Core.Webhook.h"
#include "HttpTestClient.h"
#include "TempJournal.h"
#include "TestSupport.h"
#include "WebhookReceiver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <thread>

using namespace std::chrono_literals;

namespace {

using TTimePoint = std::chrono::system_clock::time_point;

// The body is joined from plain text with nothing escaped, so a title must hold no quote or
// backslash if the body is to stay valid JSON. Tests compare bodies character by character, e.g.
// the title first gives {"title":"first"}.
std::unique_ptr<TWebhookMessage> Notice(const std::string &Url, const std::string &Title) {
  auto Message = std::make_unique<TWebhookMessage>();
  Message->Url = Url;
  Message->Title = Title;
  Message->Body = "{\"title\":\"" + Title + "\"}";
  return Message;
}

// Runs a dispatcher on faked clocks. The lambdas of Options() capture this and read Now, WallStep
// and Up whenever the dispatcher calls them, while the test body changes the same members; hence
// the atomics. A dispatcher must not outlive the fixture, which holds as each test makes it as a
// local.
class WebhookDispatcherTest : public testing::Test {
protected:
  TWebhookDispatcher::TOptions Options() {
    TWebhookDispatcher::TOptions Result;
    // The wall clock is the sum of both members, the steady clock below is Now alone. With Now at
    // 10:00:00 and WallStep at -24 h, this reads 10:00:00 of the day before while steady time has
    // not moved.
    Result.Clock = [this] { return TTimePoint(Now.load() + WallStep.load()); };
    // The cast is there because the two standard clocks need not count in the same unit.
    Result.Steady = [this] {
      return std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(Now.load()));
    };
    // This is real time, unlike the faked clocks: moving Now wakes no sleeping thread. The 50 ms
    // pauses in the tests span ten such intervals, enough for a wrong post to show itself.
    Result.WakeInterval = 5ms;
    Result.ConnectionUp = [this] { return Up.load(); };
    // This second passes on the faked clock, so a test gets through it with Advance(1s) instead of
    // sleeping.
    Result.FirstRetry = 1s;
    Result.Timeout = 2s;
    return Result;
  }
  // A load followed by a store, not one atomic step. That is enough as long as the test's own
  // thread is the sole writer of Now; a second writer could lose an advance. Both clocks move,
  // since both are built on Now.
  void Advance(std::chrono::milliseconds By) { Now = Now.load() + By; }
  // Picks the texts of one entry type in journal order. The tests find failed attempts and the
  // hourly limit under type 1, and notices dropped as refused or expired under type 0. Comparing
  // the whole result also catches an unexpected extra entry.
  std::vector<std::string> Journal(int Type) {
    std::vector<std::string> Result;
    for (const auto &Entry : Log.Entries())
      if (Entry.Type == Type)
        Result.push_back(Entry.Text);
    return Result;
  }

  // No dispatcher is handed this journal. As a fixture member it exists before the dispatcher of a
  // test is made and is still there after that local is gone.
  TTempJournal Log;
  // Starting on the full hour leaves 59 minutes before the clock hour changes, so tests that
  // advance by seconds stay within one hour of the limit on notices.
  std::atomic<TTimePoint::duration> Now{LocalTimePoint(2026, 3, 7, 10, 0, 0).time_since_epoch()};
  // How far the wall clock has been set away from Now.
  std::atomic<TTimePoint::duration> WallStep{};
  std::atomic<bool> Up{true};
};

// The agent's ports as [network] port, [metrics] listen and [web] listen give them.
const TWebhookOwnPorts AgentPorts{8703, 9703, 8704};
// Those of an agent with the defaults: no metrics endpoint.
const TWebhookOwnPorts DefaultPorts = TWebhookOwnPorts::FromConfig(TAgentConfig());

// Builds the socket address by hand and asks for the refusal directly, without a URL or a
// resolver. A colon in the text selects IPv6. The result is the bare reason, such as "a link-local
// address", or empty when a connection is allowed; the agent's ports are those of AgentPorts.
std::string RefusalOf(const std::string &Address, int Port) {
  sockaddr_storage Storage{};
  if (Address.find(':') != std::string::npos) {
    auto *In6 = reinterpret_cast<sockaddr_in6 *>(&Storage);
    In6->sin6_family = AF_INET6;
    In6->sin6_port = htons(static_cast<uint16_t>(Port));
    // inet_pton returns 1 only for text it could parse. Without this check a mistyped address
    // would stay all zeros from the initialisation, and the case would silently test the
    // unspecified address.
    EXPECT_EQ(inet_pton(AF_INET6, Address.c_str(), &In6->sin6_addr), 1) << Address;
    return RefusedWebhookAddress(reinterpret_cast<sockaddr *>(In6), sizeof(sockaddr_in6),
                                 AgentPorts);
  }
  auto *In = reinterpret_cast<sockaddr_in *>(&Storage);
  In->sin_family = AF_INET;
  In->sin_port = htons(static_cast<uint16_t>(Port));
  EXPECT_EQ(inet_pton(AF_INET, Address.c_str(), &In->sin_addr), 1) << Address;
  return RefusedWebhookAddress(reinterpret_cast<sockaddr *>(In), sizeof(sockaddr_in), AgentPorts);
}

} // namespace

TEST(WebhookUrl, OnlyHttpAndHttpsWithAHostAndSecretsMasked) {
  struct TCase {
    const char *Url;
    const char *Error; // empty: accepted
    const char *Masked;
  };
  // The rows separate three refusals: a well-formed URL of another scheme, forbidden characters,
  // and text without a scheme. Masking replaces the user part and the query by *** but keeps host,
  // port and path, and an empty path becomes a slash.
  const TCase Cases[] = {
      {"https://ntfy.sh", "", "https://ntfy.sh/"},
      {"http://127.0.0.1:8080/hook?token=abc", "", "http://127.0.0.1:8080/hook?***"},
      {"https://user:pw@gotify.example/message?token=T", "",
       "https://***@gotify.example/message?***"},
      {"https://[::1]:9/x", "", "https://[::1]:9/x"},
      {"ftp://example.org/", "The webhook address must start with http:// or https://", ""},
      {"file:///etc/passwd", "The webhook address must start with http:// or https://", ""},
      {"https://exa mple.org/", "The webhook address holds white space or a control character", ""},
      {"https://example.org/\r\nX: y",
       "The webhook address holds white space or a control character", ""},
      {"example.org/hook", "The webhook address is not a valid http:// or https:// URL", ""},
      {"", "The webhook address is not a valid http:// or https:// URL", ""},
  };
  for (const TCase &C : Cases) {
    // ErrorOf gives "(no exception)" when nothing is thrown, so the empty Error of an accepted
    // address is translated to that before comparing.
    EXPECT_EQ(ErrorOf([&] { CheckWebhookUrl(C.Url, DefaultPorts); }),
              *C.Error ? C.Error : "(no exception)")
        << C.Url;
    if (*C.Masked) {
      EXPECT_EQ(MaskedUrl(C.Url), C.Masked) << C.Url;
    }
  }
}

TEST(WebhookUrl, RefusesLinkLocalMetadataAndTheAgentsOwnPortsInEverySpelling) {
  const std::string LinkLocal = "The webhook address is a link-local address";
  const std::string Metadata = "The webhook address is a cloud metadata address";
  const std::string Command = "The webhook address is the agent's own command port (8703)";
  const std::string Metrics = "The webhook address is the agent's own metrics port (9703)";
  struct TCase {
    const char *Url;
    std::string Error; // empty: accepted
  };
  const TCase Cases[] = {
      {"http://169.254.169.254/latest/meta-data/", LinkLocal},
      {"http://2852039166/", LinkLocal},               // decimal
      {"http://0xa9fea9fe/", LinkLocal},               // hexadecimal
      {"http://0251.0376.0251.0376/", LinkLocal},      // octal
      {"http://0xa9.0xfe.0xa9.0xfe/", LinkLocal},      // hexadecimal parts
      {"http://169.254.43518/", LinkLocal},            // three parts
      {"http://169.254.169.254./", LinkLocal},         // trailing dot
      {"http://[::ffff:169.254.169.254]/", LinkLocal}, // IPv4-mapped
      {"http://[::ffff:a9fe:a9fe]/", LinkLocal},
      {"http://[::169.254.169.254]/", LinkLocal},  // IPv4-compatible
      {"http://[64:ff9b::a9fe:a9fe]/", LinkLocal}, // NAT64
      {"http://[fe80::1]/", LinkLocal},
      {"http://[FE80::1%25eth0]:8080/", LinkLocal},
      {"http://[febf:ffff::1]/", LinkLocal},
      {"http://100.100.100.200/", Metadata},
      {"http://[fd00:ec2::254]/", Metadata},
      {"http://127.0.0.1:8703/", Command},
      {"http://127.9.9.9:8703/", Command},
      {"http://2130706433:8703/", Command},
      {"http://127.1:8703/", Command},
      {"http://0:8703/", Command},
      {"http://0.0.0.0:8703/", Command},
      {"http://[::]:8703/", Command},
      {"http://[::ffff:127.0.0.1]:8703/", Command},
      {"http://localhost:8703/", Command},
      {"https://LocalHost.:8703/", Command},
      {"http://[::1]:9703/metrics", Metrics},
      {"http://localhost:9703/", Metrics},
      {"http://localhost:8704/", "The webhook address is the agent's own web page port (8704)"},
      // Receivers the rules leave alone.
      {"http://127.0.0.1:8705/hook", ""},
      {"http://localhost/hook", ""},
      {"http://169.253.255.255/", ""},
      {"http://169.255.0.1/", ""},
      {"http://[fec0::1]/", ""},
      {"http://[::ffff:192.0.2.1]/", ""},
      {"http://100.100.100.201/", ""},
      {"http://192.0.2.1:8703/", ""},           // another host on the same port
      {"https://hooks.example.org:8703/x", ""}, // a name: checked once it resolves
      {"http://deadbeef/", ""},                 // a name, not a number
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(ErrorOf([&] { CheckWebhookUrl(C.Url, AgentPorts); }),
              C.Error.empty() ? "(no exception)" : C.Error)
        << C.Url;
}

// The same rules are applied here to the address a connection would go to, not to the spelling of
// the URL. This second check is what covers host names, whose address is unknown while the URL is
// being checked.
TEST(WebhookUrl, ConnectionsToRefusedAddressesAreNotMade) {
  struct TCase {
    const char *Address;
    int Port;
    const char *Refusal;
  };
  const TCase Cases[] = {
      {"169.254.169.254", 80, "a link-local address"},
      {"::ffff:169.254.1.1", 443, "a link-local address"},
      {"fe80::1", 80, "a link-local address"},
      {"100.100.100.200", 80, "a cloud metadata address"},
      {"127.0.0.1", 8703, "the agent's own command port (8703)"},
      {"::1", 9703, "the agent's own metrics port (9703)"},
      {"127.0.0.1", 8704, "the agent's own web page port (8704)"},
      {"127.0.0.1", 8080, ""},
      {"192.0.2.1", 8703, ""},
      {"2001:db8::1", 443, ""},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(RefusalOf(C.Address, C.Port), C.Refusal) << C.Address << " port " << C.Port;

  // A name that only its resolution shows to be the agent (libcurl resolves
  // *.localhost to loopback itself): no connection is made.
  TWebhookReceiver Receiver;
  // BaseUrl() ends with the port, so the text after the last colon is the number; the colon after
  // the scheme comes earlier and does not disturb this.
  const int Port = std::stoi(Receiver.BaseUrl().substr(Receiver.BaseUrl().rfind(':') + 1));
  // The receiver stands in for the agent: its port is declared to be the command port. Were the
  // refusal to fail, the post would arrive at a real listener and the final count of requests
  // would show it.
  const TWebhookOwnPorts AtReceiver{Port, 0};
  const std::string Url = "http://hook.localhost:" + std::to_string(Port) + "/x?token=s3cret";
  // The URL check has to let this name through, otherwise the post below would be refused for its
  // spelling and the check after resolution would not be tested.
  EXPECT_EQ(ErrorOf([&] { CheckWebhookUrl(Url, AtReceiver); }), "(no exception)");
  // ErrorOf yields only a text, but the summary and the permanent flag matter too. what() adds the
  // masked URL in parentheses to the reason, while Summary() is the reason alone.
  try {
    PostWebhook(Url, "{}", "", 2s, AtReceiver);
    ADD_FAILURE() << "posted";
  } catch (const EWebhookError &E) {
    const std::string Reason =
        "The webhook host resolves to the agent's own command port (" + std::to_string(Port) + ")";
    EXPECT_EQ(E.what(), Reason + " (http://hook.localhost:" + std::to_string(Port) + "/x?***)");
    EXPECT_EQ(E.Summary(), Reason);
    EXPECT_TRUE(E.Permanent());
  }
  EXPECT_EQ(Receiver.Requests().size(), 0u);
}

// The dead notices are queued first, so with one common queue the healthy ones would be stuck
// behind them. The test shows that each receiver has its own order and its own back-off.
TEST_F(WebhookDispatcherTest, ADeadReceiverDelaysOnlyItsOwnNotices) {
  TSilentReceiver Dead;
  TWebhookReceiver Healthy;
  TWebhookDispatcher::TOptions Slow = Options();
  Slow.Timeout = 300ms; // each post to the dead receiver runs into it
  TWebhookDispatcher Dispatcher(Slow);
  Dispatcher.Queue(Notice(Dead.BaseUrl() + "/hook", "dead 1"));
  Dispatcher.Queue(Notice(Dead.BaseUrl() + "/hook", "dead 2"));
  for (int I = 1; I <= 3; ++I)
    Dispatcher.Queue(Notice(Healthy.BaseUrl() + "/hook", "healthy " + std::to_string(I)));
  ASSERT_TRUE(Healthy.WaitFor(3));
  ASSERT_TRUE(Dead.WaitFor(1));
  // The dead receiver's head is tried again after its back-off (the clock moves
  // until it is), and the healthy receiver goes on meanwhile.
  for (int I = 0; I < 500 && Dead.Connections() < 2; ++I) {
    // Each turn costs 10 ms of real time and moves the faked clock a second. Even all 500 turns
    // make about eight minutes, far from the 24 hours after which the dead notices would expire
    // and spoil the last check.
    Advance(1s);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(Dead.Connections(), 2);
  Dispatcher.Queue(Notice(Healthy.BaseUrl() + "/hook", "healthy 4"));
  ASSERT_TRUE(Healthy.WaitFor(4));
  std::vector<std::string> Bodies;
  for (const auto &Request : Healthy.Requests())
    Bodies.push_back(Request.Body);
  // Comparing the full list proves order as well as arrival: no healthy notice was lost, repeated
  // or overtaken while the other receiver was failing.
  EXPECT_EQ(Bodies,
            (std::vector<std::string>{"{\"title\":\"healthy 1\"}", "{\"title\":\"healthy 2\"}",
                                      "{\"title\":\"healthy 3\"}", "{\"title\":\"healthy 4\"}"}));
  // The receiver has the last one before the dispatcher has its answer.
  for (int I = 0; I < 200 && Dispatcher.QueuedCount() > 2; ++I)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Dispatcher.QueuedCount(), 2) << "both dead notices wait for their receiver";
}

TEST_F(WebhookDispatcherTest, PostsJsonAndHoldsNoticesWhileTheLineIsDown) {
  TWebhookReceiver Receiver;
  TWebhookDispatcher Dispatcher(Options());
  // The line must go down before anything is queued, or the first notice could be posted at once.
  Up = false;
  Dispatcher.Queue(Notice(Receiver.BaseUrl() + "/hook?token=s3cret", "first"));
  Dispatcher.Queue(Notice(Receiver.BaseUrl() + "/hook?token=s3cret", "second"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Receiver.Requests().size(), 0u);
  EXPECT_EQ(Dispatcher.QueuedCount(), 2);
  Up = true;
  ASSERT_TRUE(Receiver.WaitFor(2));
  auto Requests = Receiver.Requests();
  // The receiver must get the real query; masking belongs to journal and error texts alone.
  EXPECT_EQ(Requests[0].Path, "/hook?token=s3cret");
  EXPECT_EQ(Requests[0].ContentType, "application/json");
  EXPECT_EQ(Requests[0].Body, "{\"title\":\"first\"}");
  EXPECT_EQ(Requests[1].Body, "{\"title\":\"second\"}");
}

TEST_F(WebhookDispatcherTest, RetriesWithBackOffAndNeverLogsTheToken) {
  // Two server errors, then success.
  TWebhookReceiver Receiver([](int Number) { return Number < 2 ? 503 : 200; });
  TWebhookDispatcher Dispatcher(Options());
  Dispatcher.Queue(Notice(Receiver.BaseUrl() + "/hook?token=s3cret", "retried"));
  ASSERT_TRUE(Receiver.WaitFor(1));
  // The pause gives a premature retry time to appear. It also lets the dispatcher handle the 503
  // before the clock moves, since the receiver counts a request before its answer has been dealt
  // with.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Receiver.Requests().size(), 1u) << "waits a second before the next attempt";
  Advance(1s);
  ASSERT_TRUE(Receiver.WaitFor(2));
  // The second wait is twice the first, so this advance covers one of two seconds and must bring
  // no post. The next advance completes it: the attempts fall at 0, 1 and 3 seconds.
  Advance(1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Receiver.Requests().size(), 2u) << "then two seconds";
  Advance(1s);
  ASSERT_TRUE(Receiver.WaitFor(3));
  EXPECT_TRUE(WaitUntil([&] { return Dispatcher.QueuedCount() == 0; }));
  auto Warnings = Journal(1);
  ASSERT_EQ(Warnings.size(), 2u);
  EXPECT_EQ(Warnings[0], "Posting webhook notice \"retried\" failed: HTTP status 503 from " +
                             Receiver.BaseUrl() + "/hook?***; next attempt in 1 s");
  // Entries of every type are searched, not just the warnings, so a token in any other message
  // fails the test too.
  for (const auto &Entry : Log.Entries())
    EXPECT_EQ(Entry.Text.find("s3cret"), std::string::npos) << Entry.Text;
}

// Setting the wall clock a day back holds no retry back, a day forward expires no notice.
TEST_F(WebhookDispatcherTest, SettingTheClockNeitherHoldsBackARetryNorExpiresANotice) {
  TWebhookReceiver Receiver([](int Number) { return Number < 1 ? 503 : 200; });
  TWebhookDispatcher Dispatcher(Options());
  Dispatcher.Queue(Notice(Receiver.BaseUrl() + "/hook", "retried"));
  ASSERT_TRUE(Receiver.WaitFor(1));
  // Now stays put, so just the wall clock jumps. A retry time kept in wall time would now lie a
  // day and a second ahead, and the one-second advance below would not reach it.
  WallStep = -std::chrono::hours(24);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Receiver.Requests().size(), 1u) << "waits its second";
  Advance(1s);
  ASSERT_TRUE(Receiver.WaitFor(2));

  // With the line down the notice has to wait in the queue while the clock is set; otherwise it
  // would go out before the jump and prove nothing about expiry.
  Up = false;
  Dispatcher.Queue(Notice(Receiver.BaseUrl() + "/hook", "kept"));
  // WallStep is replaced, not added to: going from -24 h to +48 h is a jump of 72 hours, well past
  // the 24-hour limit. Steady time has not moved, so the notice must survive.
  WallStep = std::chrono::hours(48);
  std::this_thread::sleep_for(50ms);
  Up = true;
  ASSERT_TRUE(Receiver.WaitFor(3));
  EXPECT_TRUE(Journal(0).empty());
}

TEST_F(WebhookDispatcherTest, RefusedTwiceIsDroppedAndTheNextOneGoesOut) {
  // Requests are numbered from 0, so both attempts of the first notice get 404 and the third
  // request, which must be the next notice, gets 200.
  TWebhookReceiver Receiver([](int Number) { return Number < 2 ? 404 : 200; });
  TWebhookDispatcher Dispatcher(Options());
  Dispatcher.Queue(Notice(Receiver.BaseUrl() + "/gone", "refused"));
  Dispatcher.Queue(Notice(Receiver.BaseUrl() + "/hook", "next"));
  ASSERT_TRUE(Receiver.WaitFor(1));
  Advance(1s);
  ASSERT_TRUE(Receiver.WaitFor(3));
  EXPECT_EQ(Receiver.Requests()[2].Path, "/hook");
  EXPECT_EQ(Journal(0), std::vector<std::string>{"Webhook notice \"refused\" dropped: HTTP status "
                                                 "404 from " +
                                                 Receiver.BaseUrl() + "/gone"});
}

TEST_F(WebhookDispatcherTest, TenPerClockHourAndNoneOlderThanADay) {
  TWebhookReceiver Receiver;
  TWebhookDispatcher Dispatcher(Options());
  // A minute before the hour changes. The later step to 11:00 then tells a limit per clock hour
  // from one over the last sixty minutes, which would still refuse the next notice.
  Now = LocalTimePoint(2026, 3, 7, 10, 59, 0).time_since_epoch();
  for (int I = 0; I < 12; ++I)
    Dispatcher.Queue(Notice(Receiver.BaseUrl(), "n" + std::to_string(I)));
  ASSERT_TRUE(Receiver.WaitFor(10));
  // Ten is a final count only once the queue is empty; before that, an eleventh post might still
  // be on its way.
  WaitUntil([&] { return Dispatcher.QueuedCount() == 0; });
  EXPECT_EQ(Receiver.Requests().size(), 10u);
  Now = LocalTimePoint(2026, 3, 7, 11, 0, 0).time_since_epoch();
  Dispatcher.Queue(Notice(Receiver.BaseUrl(), "next hour"));
  ASSERT_TRUE(Receiver.WaitFor(11));
  // The two drops are reported as a single line with their number and the hour, not as one line
  // each.
  EXPECT_EQ(Journal(1), std::vector<std::string>{
                            "2 webhook notices dropped this hour (10:00 to 10:59): limit 10"});

  Up = false;
  Dispatcher.Queue(Notice(Receiver.BaseUrl(), "stale"));
  // One second past the limit, on both clocks. The line is still down, so the notice can leave the
  // queue only by expiring, and the count of requests stays at 11.
  Advance(24h + 1s);
  EXPECT_TRUE(WaitUntil([&] { return Dispatcher.QueuedCount() == 0; }));
  EXPECT_EQ(Receiver.Requests().size(), 11u);
  EXPECT_EQ(Journal(0),
            std::vector<std::string>{"Webhook notice \"stale\" to " + Receiver.BaseUrl() +
                                     "/ dropped: not posted within 24 hours"});
}

// The agent's figures count posts, failed attempts and dropped notices as they do the
// alert e-mails'.
TEST_F(WebhookDispatcherTest, PostsFailuresAndDroppedNoticesAreCounted) {
  const char *const Series[] = {
      "vantor_webhook_sends_total{result=\"sent\"}",
      "vantor_webhook_sends_total{result=\"failed\"}",
      "vantor_webhook_dropped_total{reason=\"refused\"}",
      "vantor_webhook_dropped_total{reason=\"expired\"}",
      "vantor_webhook_dropped_total{reason=\"hourly_limit\"}",
  };
  // Reads the current value of each series from the text of a scrape, in the order of Series. The
  // newline before and the space after the name make it match a whole name at the start of a line;
  // a missing series gives -1.
  const auto Figures = [&] {
    const std::string Body = AgentMetrics().Scrape();
    std::vector<double> Values;
    for (const char *Name : Series) {
      const size_t At = Body.find("\n" + std::string(Name) + " ");
      // At is the position of the newline, so the number starts after that one character, the name
      // and the space: hence the length plus 2.
      Values.push_back(At == std::string::npos ? -1
                                               : std::atof(Body.c_str() + At + strlen(Name) + 2));
    }
    return Values;
  };
  // The figures come from AgentMetrics() and not from this dispatcher, so other tests in the same
  // process may have raised them already. Differences are compared, not absolute values.
  const std::vector<double> Before = Figures();
  // A server error, then two refusals of the first notice; the second goes out.
  TWebhookReceiver Receiver([](int Number) { return Number == 0 ? 503 : Number < 3 ? 404 : 200; });
  TWebhookDispatcher Dispatcher(Options());
  Dispatcher.Queue(Notice(Receiver.BaseUrl() + "/gone", "refused"));
  Dispatcher.Queue(Notice(Receiver.BaseUrl() + "/hook", "next"));
  for (size_t Posts = 1; Posts <= 3; ++Posts) {
    ASSERT_TRUE(Receiver.WaitFor(Posts)) << Posts;
    Advance(1s);
  }
  ASSERT_TRUE(Receiver.WaitFor(4));
  ASSERT_TRUE(WaitUntil([&] { return Dispatcher.QueuedCount() == 0; }));
  Up = false;
  Dispatcher.Queue(Notice(Receiver.BaseUrl(), "stale"));
  Advance(24h + 1s);
  ASSERT_TRUE(WaitUntil([&] { return Dispatcher.QueuedCount() == 0; }));
  const std::vector<double> After = Figures();
  // In the order of Series: one notice sent, three failed attempts (503, 404, 404), one dropped as
  // refused, one as expired, none by the limit. The stale notice met no open line, so it adds a
  // drop but no failed attempt.
  const double Counted[] = {1, 3, 1, 1, 0};
  for (size_t I = 0; I < std::size(Series); ++I) {
    // Before holds -1 for a series missing from the scrape, so this demands that each one is
    // listed before this test has counted anything, even at zero.
    ASSERT_GE(Before[I], 0) << Series[I];
    EXPECT_EQ(After[I] - Before[I], Counted[I]) << Series[I];
  }
}

TEST(WebhookPost, HttpsTrustsTheGivenCaFileAndNothingUnknown) {
  TTempDir Dir;
  MakeTestCertificate(Dir.File("cert.pem"), Dir.File("key.pem"));
  TWebhookReceiver Receiver({}, Dir.File("cert.pem"), Dir.File("key.pem"));
  const std::string Url = Receiver.BaseUrl() + "/hook?token=s3cret";
  // The wording of a failed certificate check depends on the TLS library, so only the masked URL
  // in parentheses and the absence of the token are tested, not the whole text.
  std::string Error = ErrorOf([&] { PostWebhook(Url, "{}", "", 2s, DefaultPorts); });
  EXPECT_NE(Error.find("(" + Receiver.BaseUrl() + "/hook?***)"), std::string::npos) << Error;
  EXPECT_EQ(Error.find("s3cret"), std::string::npos) << Error;
  // The same request succeeds once the receiver's own certificate is named as the CA file. The
  // single recorded request below shows that the rejected attempt delivered nothing.
  EXPECT_EQ(ErrorOf([&] { PostWebhook(Url, "{\"a\":1}", Dir.File("cert.pem"), 2s, DefaultPorts); }),
            "(no exception)");
  ASSERT_EQ(Receiver.Requests().size(), 1u);
  EXPECT_EQ(Receiver.Requests()[0].Body, "{\"a\":1}");
}

namespace {

// A fixed identity lets the agent match an alert that is sent again to the one it has stored, and
// keeps the JSON lists comparable as text.
const char *const AlertGuid = "{8E6F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B}";

std::string JsonOf(const THttpAnswer &Answer) {
  std::string Body = Answer.Body;
  TCommandReader Reader(Body);
  Reader.Load();
  return Reader.ReadString("json");
}

// What a console of the first release sends back after reading Json: the keys of
// the type and the two actions, nothing else.
std::string SeedConsoleWriteBack(const std::string &Json) {
  TJsonObject List = TJsonObject::parse(Json), Out = TJsonObject::array();
  for (const TJsonObject &Alert : List) {
    TJsonObject Kept = TJsonObject::object();
    for (const char *Key : {"guid", "type", "speed", "count", "pingtime", "downtime"})
      if (Alert.contains(Key))
        Kept[Key] = Alert[Key];
    // These two are copied without asking whether they exist, so every alert of the list must have
    // them; the keys in the loop depend on the alert type and are copied where present.
    Kept["sendmail"] = Alert["sendmail"];
    Kept["execute"] = Alert["execute"];
    Out.push_back(Kept);
  }
  return JsonText(Out);
}

} // namespace

TEST(AgentWebhook, TestPostsAtOnceAndTheAddressSurvivesAFirstReleaseConsole) {
  TWebhookReceiver Receiver;
  TAgentProcess Agent;
  Agent.Start();
  TCurlClient Client(Agent.Port());
  auto Command = [&](TXMLCommand Command,
                     const std::vector<std::pair<std::string, std::string>> &Values = {}) {
    return Client.Post(CommandRequest(Command, Values), "kovel", "");
  };
  EXPECT_NE(Command(XmlGetAlertFeatures).Body.find("<features>loaded,recovery,webhook</features>"),
            std::string::npos);

  TAlertItem Alert;
  Alert.SetGuid(TGuid::FromString(AlertGuid));
  Alert.SetAlertType(atLoadedLatency);
  Alert.LoadedLatency().SetPingTime(200);
  Alert.LoadedLatency().SetCount(3);
  Alert.SetRecovery(true);
  Alert.Webhook().SetEnabled(true);
  Alert.Webhook().SetUrl(Receiver.BaseUrl() + "/slack?token=s3cret");
  Alert.Webhook().SetTemplate(WebhookPresets()[3].Template);

  // The test goes out at once and says what the receiver got.
  std::string Answer = Command(XmlTestAlert, {{"json", ManagedItemToJson(Alert)}}).Body;
  EXPECT_NE(Answer.find("<success>1</success>"), std::string::npos) << Answer;
  // There is no WaitFor here on purpose: the command answers only after the post has finished, so
  // the request must already be recorded.
  ASSERT_EQ(Receiver.Requests().size(), 1u);
  TJsonObject Posted = TJsonObject::parse(Receiver.Requests()[0].Body);
  EXPECT_NE(Posted["text"].get<std::string>().find("Latency under load is above 200 ms in 3 tests"),
            std::string::npos)
      << Posted;
  // A failed test says what the receiver answered, or that there was no connection,
  // however the connection failed; the agent's own ports are not posted to.
  TWebhookReceiver Refusing([](int) { return 404; });
  TWebhookReceiver Failing([](int) { return 503; });
  const int Closed = FreeTcpPort();
  const std::string Port = std::to_string(Agent.Port());
  struct TCase {
    std::string Url, Message;
  };
  // The prefix "The webhook post failed:" tells where a case was stopped. Literal addresses are
  // refused by the URL check and lack it; hook.localhost passes that check and is refused when it
  // resolves, so its message has it.
  const TCase Cases[] = {
      {Refusing.BaseUrl() + "/gone?token=s3cret", "The webhook post failed: HTTP status 404"},
      {Failing.BaseUrl() + "/busy", "The webhook post failed: HTTP status 503"},
      {"http://127.0.0.1:" + std::to_string(Closed) + "/x",
       "The webhook post failed: no connection"},
      {"http://127.0.0.1:" + Port + "/x",
       "The webhook address is the agent's own command port (" + Port + ")"},
      {"http://hook.localhost:" + Port + "/x",
       "The webhook post failed: The webhook host resolves to the agent's own command port (" +
           Port + ")"},
      {"http://169.254.169.254/latest", "The webhook address is a link-local address"},
  };
  for (const TCase &C : Cases) {
    // A fresh copy for each case keeps Alert itself intact, which is stored and compared further
    // down.
    TAlertItem Broken = Alert;
    Broken.Webhook().SetUrl(C.Url);
    Answer = Command(XmlTestAlert, {{"json", ManagedItemToJson(Broken)}}).Body;
    TCommandReader Reader(Answer);
    Reader.Load();
    EXPECT_FALSE(Reader.ReadBoolean("success")) << C.Url;
    EXPECT_EQ(Reader.ReadString("message"), C.Message) << C.Url;
  }

  const std::string List = ManagedListToJson(std::vector<TAlertItem *>{&Alert});
  Command(XmlSetAlerts, {{"json", List}});
  EXPECT_EQ(JsonOf(Command(XmlGetAlerts)), List);

  // A console of the first release edits the alert (a new threshold) and saves.
  std::string Seed = SeedConsoleWriteBack(List);
  // Makes sure the old console's text really lacks the webhook; if the key were still there, its
  // survival below would prove nothing.
  EXPECT_EQ(Seed.find("webhook"), std::string::npos);
  const std::string Edited = [&] {
    std::string Text = Seed;
    // The 14 characters are the quoted key (10), the colon and the three digits. The search relies
    // on JSON written without a space after the colon; if nothing were found, replace would throw.
    Text.replace(Text.find("\"pingtime\":200"), 14, "\"pingtime\":300");
    return Text;
  }();
  EXPECT_NE(Command(XmlSetAlerts, {{"json", Edited}}).Body.find("<value>1</value>"),
            std::string::npos);
  // Apart from the new threshold everything must be as stored before, including recovery and
  // webhook, which the console did not send: a key that is absent means keep, not switch off.
  TAlertItem Expected = Alert;
  Expected.LoadedLatency().SetPingTime(300);
  EXPECT_EQ(JsonOf(Command(XmlGetAlerts)), ManagedListToJson(std::vector<TAlertItem *>{&Expected}));

  // A console that knows the keys switches them off by sending them.
  TAlertItem Plain = Expected;
  Plain.SetAlertType(atPingTime);
  Plain.PingTime().SetPingTime(100);
  Plain.PingTime().SetCount(3);
  Plain.SetRecovery(false);
  Plain.Webhook() = TAlertWebhook();
  // The list has to spell out the keys even at their off values, because leaving them out would
  // keep the old webhook. ManagedListToJson omits them for a plain alert, as the comparison with
  // Stored shows.
  Command(XmlSetAlerts, {{"json", AlertListToJsonWithAllKeys(std::vector<TAlertItem *>{&Plain})}});
  const std::string Stored = JsonOf(Command(XmlGetAlerts));
  EXPECT_EQ(Stored, ManagedListToJson(std::vector<TAlertItem *>{&Plain}));
  EXPECT_EQ(Stored.find("webhook"), std::string::npos) << "a plain list reads as it always did";

  // An address that is not http or https is refused with the list unchanged.
  Plain.Webhook().SetEnabled(true);
  Plain.Webhook().SetUrl("file:///etc/shadow");
  Answer =
      Command(XmlSetAlerts, {{"json", ManagedListToJson(std::vector<TAlertItem *>{&Plain})}}).Body;
  EXPECT_NE(Answer.find("The webhook address must start with http:// or https://"),
            std::string::npos)
      << Answer;
  // Reading the list again shows that the refused command changed nothing, not even in part.
  EXPECT_EQ(JsonOf(Command(XmlGetAlerts)), Stored);
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
}
