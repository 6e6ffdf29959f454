/*
 * Runs the console's HTTP client against servers on loopback and checks what goes over the wire,
 * which errors come back and how soon. A test gives a fake server its scripted answers or a
 * streaming handler, points the client at it with SetHost, calls Execute, and then looks at the
 * recorded requests, the client's Reader or the exception text. The later tests go through
 * ExchangeError, which turns an exchange into its error text and aborts one that hangs.
 * AnsweringWith and AnswerDocument supply well-formed answers whose content is then handed to the
 * alert and period readers.
 */
#include "GUI.Http.Client.h"

#include "CannedHttpServer.h"
#include "CommandStandIn.h"
#include "GUI.Alerts.List.h"
#include "GUI.Main.Period.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

// A host without a port gets 8703, also after https. Only a number in port range counts as a port:
// 0 is kept, while 70000 is left as part of the name and 8703 is appended after it. Several colons
// without brackets mean a bare IPv6 address, so ::1 becomes [::1]. The scheme is matched in any
// case and written in lower case.
TEST(HttpClient, UrlRules) {
  struct TCase {
    const char *Host;
    const char *Url;
  } Cases[] = {
      {"agent", "http://agent:8703"},
      {"agent:0", "http://agent:0"},
      {"agent:70000", "http://agent:70000:8703"},
      {"10.0.0.7:9000", "http://10.0.0.7:9000"},
      {"fe80::1", "http://[fe80::1]:8703"},
      {"[fe80::1]:9000", "http://[fe80::1]:9000"},
      {"::1", "http://[::1]:8703"},
      {"https://agent", "https://agent:8703"},
      {"HTTPS://[fe80::1]:9000", "https://[fe80::1]:9000"},
      {"http://agent:9000", "http://agent:9000"},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(TGUIHttpClient::BuildUrl(C.Host), C.Url) << C.Host;
}

namespace {

// Basic authentication is the Base64 form of user, colon and password. The bytes are encoded as
// given, so an "ä" in UTF-8 enters as two bytes.
std::string BasicAuthorization(const std::string &User, const std::string &Password) {
  return "Basic " + QByteArray::fromStdString(User + ":" + Password).toBase64().toStdString();
}

} // namespace

TEST(HttpClient, PostsRequestDocumentWithPreemptiveLoginOnOneConnection) {
  TRecordingServer Server({TRecordingServer::Ok()});
  TGUIHttpClient Client;
  Client.SetHost(Server.Host());
  Client.SetPassword("p\xc3\xa4ss");
  const TDateTime Lo = MakeDate(2024, 5, 1);
  // The time of day must not reach the request: the body below is expected to hold 2024-05-31
  // alone.
  const TDateTime Hi = MakeDate(2024, 5, 31) + MakeTime(23, 59, 59);
  Client.Execute(XmlGetPeriodInfo, {"date-lo", "date-hi"},
                 {TCommandValue::Date(Lo), TCommandValue::Date(Hi)});
  EXPECT_EQ(Client.Reader().ReadString("echo"), "pong");
  // One value of each kind: true is expected as 1, and 5000000000 does not fit in 32 bits, so a
  // narrowed integer would show in the body.
  Client.Execute(XmlSetSettings, {"password", "speed", "interval", "big", "count"},
                 {"new", true, 30, int64_t(5000000000), uint32_t(7)});

  const auto Requests = Server.Requests();
  // Fatal on a mismatch, because the checks below index both requests.
  ASSERT_EQ(Requests.size(), 2u);
  EXPECT_EQ(Requests[0].Method, "POST");
  EXPECT_EQ(Requests[0].Path, "/");
  // libcurl by itself labels posted fields as form data; here the request must carry no content
  // type.
  EXPECT_EQ(Requests[0].ContentType, "");
  // Present on the first request already, so the client does not wait for a 401 challenge before
  // it logs in.
  EXPECT_EQ(Requests[0].Authorization, BasicAuthorization("kovel", "p\xc3\xa4ss"));
  EXPECT_EQ(Requests[0].Body.substr(0, 3), "\xEF\xBB\xBF");
  // Parameters appear in the order of the names passed to Execute, and the command element follows
  // them.
  EXPECT_NE(Requests[0].Body.find("<date-lo>2024-05-01</date-lo><date-hi>2024-05-31</date-hi>"
                                  "<command>XmlGetPeriodInfo</command>"),
            std::string::npos)
      << Requests[0].Body;
  EXPECT_NE(Requests[1].Body.find("<password>new</password><speed>1</speed><interval>30"
                                  "</interval><big>5000000000</big><count>7</count>"),
            std::string::npos)
      << Requests[1].Body;
  // The client's port identifies its TCP connection, so equal ports show from the server's side
  // what ConnectionCount reports below.
  EXPECT_EQ(Requests[0].RemotePort, Requests[1].RemotePort) << "kept alive";
  EXPECT_EQ(Client.ConnectionCount(), 1);
}

TEST(HttpClient, StatusErrorsCloseTheConnectionCommandFailuresDoNot) {
  using S = TRecordingServer;
  // Each failure is followed by a success, which shows whether the connection survived. The count
  // stays 1 after the failed command, becomes 2 after the 403 and 3 after the 500.
  TRecordingServer Server({S::Failed("Unimplemented command"), S::Ok(), S::Status(403), S::Ok(),
                           S::Status(500), S::Ok()});
  TGUIHttpClient Client;
  Client.SetHost(Server.Host());
  auto ErrorOf = [&Client] {
    try {
      Client.Execute(XmlGetStatus, {}, {});
      return std::string("no error");
    } catch (const EHttpException &E) {
      return std::string("EHttpException: ") + E.what();
    } catch (const EHttpProtocolError &E) {
      return "EHttpProtocolError " + std::to_string(E.StatusCode()) + ": " + E.what();
    }
  };
  EXPECT_EQ(ErrorOf(), "EHttpException: Unimplemented command");
  EXPECT_EQ(ErrorOf(), "no error");
  EXPECT_EQ(Client.ConnectionCount(), 1);
  // A 403 surfaces as EHttpException with a fixed text, unlike the 500 below, which keeps its
  // status code and status line.
  EXPECT_EQ(ErrorOf(), "EHttpException: Incorrect password");
  EXPECT_EQ(ErrorOf(), "no error");
  EXPECT_EQ(Client.ConnectionCount(), 2) << "a new connection after 403";
  EXPECT_EQ(ErrorOf(), "EHttpProtocolError 500: HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(ErrorOf(), "no error");
  EXPECT_EQ(Client.ConnectionCount(), 3);
}

TEST(HttpClient, ConnectionErrorsPassOnUnchanged) {
  TGUIHttpClient Client;
  {
    // The server lives only in this block. Its address stays set in the client, but nothing
    // listens there when Execute runs.
    TRecordingServer Server({TRecordingServer::Ok()});
    Client.SetHost(Server.Host());
  }
  try {
    Client.Execute(XmlGetStatus, {}, {});
    FAIL() << "no server, no answer";
  } catch (const EHttpException &) {
    // Handlers are tried from top to bottom, so this one must stay ahead of runtime_error to tell
    // the two kinds apart.
    FAIL() << "a connection error is not a command failure";
  } catch (const std::runtime_error &E) {
    // Without its first letter the word matches both "Connect" and "connect".
    EXPECT_NE(std::string(E.what()).find("onnect"), std::string::npos) << E.what();
  }
}

TEST(HttpClient, StalledAnswerTimesOut) {
  TRecordingServer Server({TRecordingServer::Blocked()});
  TGUIHttpClient Client;
  Client.SetHost(Server.Host());
  Client.SetTimeouts(1s, 1s);
  const auto Started = std::chrono::steady_clock::now();
  EXPECT_THROW(Client.Execute(XmlGetStatus, {}, {}), std::runtime_error);
  const auto Took = std::chrono::steady_clock::now() - Started;
  // The lower bound leaves 100 ms for timer inaccuracy and shows that the client really waited;
  // the upper one shows that the limit ended the wait.
  EXPECT_GE(Took, 900ms);
  EXPECT_LT(Took, 3s);
}

TEST(HttpClient, AbortEndsRunningExchangeAtOnce) {
  TRecordingServer Server({TRecordingServer::Blocked()});
  TGUIHttpClient Client;
  Client.SetHost(Server.Host());
  // Execute blocks this thread, so the abort has to come from another one. The 100 ms let the
  // exchange get under way first.
  std::thread Aborter([&] {
    std::this_thread::sleep_for(100ms);
    Client.AbortTransfers();
  });
  const auto Started = std::chrono::steady_clock::now();
  // Checks before the join must not be fatal: returning with a joinable thread would terminate the
  // program.
  EXPECT_THROW(Client.Execute(XmlGetStatus, {}, {}), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - Started, 500ms);
  Aborter.join();
  EXPECT_THROW(Client.Execute(XmlGetStatus, {}, {}), std::runtime_error) << "stays aborted";
}

TEST(HttpClient, ConnectAttemptThatGetsNoAnswerTimesOut) {
  // A listener whose accept queue is full drops further SYNs, like a dead host.
  TUniqueFd Listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(Listener.Get(), reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0);
  ASSERT_EQ(listen(Listener.Get(), 0), 0);
  socklen_t Length = sizeof(Address);
  getsockname(Listener.Get(), reinterpret_cast<sockaddr *>(&Address), &Length);
  std::vector<TUniqueFd> Fillers;
  // Four attempts are more than a backlog of 0 admits. They are non-blocking, since those left
  // over would otherwise hang here, and the vector keeps them open so that the queue stays full.
  for (int I = 0; I < 4; ++I) {
    Fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    connect(Fillers.back().Get(), reinterpret_cast<sockaddr *>(&Address), sizeof(Address));
  }
  std::this_thread::sleep_for(50ms);

  TGUIHttpClient Client;
  Client.SetHost("127.0.0.1:" + std::to_string(ntohs(Address.sin_port)));
  // Only the connect limit is short. Ending within 2 s therefore shows that this limit applied and
  // not the 5 s one.
  Client.SetTimeouts(300ms, 5s);
  const auto Started = std::chrono::steady_clock::now();
  try {
    Client.Execute(XmlSessionSetup, {}, {});
    ADD_FAILURE() << "connected to a full accept queue";
  } catch (const std::runtime_error &E) {
    // libcurl words it "Timeout was reached" or "Connection timeout after N ms",
    // depending on where in the handshake the time ran out.
    EXPECT_NE(std::string(E.what()).find("imeout"), std::string::npos) << E.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - Started, 2s);
}

TEST(HttpClient, AnswerBeyondSixtyFourMebibytesIsRefused) {
  httplib::Server Server;
  Server.Post("/", [](const httplib::Request &, httplib::Response &Response) {
    // One byte over the limit. set_content announces the length, so the size is known before the
    // body arrives.
    Response.set_content(std::string(TGUIHttpClient::MaxAnswerSize + 1, '<'), "text/html");
  });
  const int Port = Server.bind_to_any_port("127.0.0.1");
  std::thread Listener([&] { Server.listen_after_bind(); });
  TGUIHttpClient Client;
  Client.SetHost("127.0.0.1:" + std::to_string(Port));
  try {
    Client.Execute(XmlGetAlerts, {}, {});
    ADD_FAILURE() << "a 64 MiB answer was taken";
  } catch (const std::runtime_error &E) {
    EXPECT_NE(std::string(E.what()).find("is larger than 64 MiB"), std::string::npos) << E.what();
  }
  // Makes listen_after_bind return; without it the join would wait forever.
  Server.stop();
  Listener.join();
}

namespace {

// A fake agent that answers every command with Document, whole.
TCannedHttpServer::TStreaming AnsweringWith(std::string Document) {
  // Document is captured by copy because the handler outlives this call.
  return {[Document](const std::string &, const TCannedHttpServer::TWrite &Write) {
    Write(TCannedHttpServer::Response(200, Document));
  }};
}

// Wraps Body in a successful answer: byte order mark, root element, status 1 and an empty message.
// The command named is XmlGetPeriodData even where a test sends XmlGetAlerts, and those exchanges
// are still expected to succeed.
std::string AnswerDocument(const std::string &Body) {
  return "\xEF\xBB\xBF<root>" + Body +
         "<command>XmlGetPeriodData</command><status><value>1</value><message/></status></root>";
}

// Runs one exchange; a hang guard aborts it after 60 s (far beyond any limit set here), so
// that an exchange that never ends fails the test with "Connection aborted".
std::string ExchangeError(TGUIHttpClient &Client, TXMLCommand Command) {
  std::mutex Lock;
  std::condition_variable Done;
  bool Ended = false;
  std::thread Guard([&] {
    std::unique_lock Wait(Lock);
    // The predicate also covers an exchange that ended before this wait began, in which case no
    // notification would come any more.
    if (!Done.wait_for(Wait, 60s, [&] { return Ended; }))
      Client.AbortTransfers();
  });
  std::string Error = "no error";
  try {
    Client.Execute(Command, {}, {});
  } catch (const std::exception &E) {
    Error = E.what();
  }
  {
    // Setting the flag under the lock keeps the change from falling between the guard's check and
    // its sleep, where the wake-up would be lost.
    std::lock_guard Hold(Lock);
    Ended = true;
  }
  Done.notify_all();
  // The guard refers to locals of this function and to Client, so it must end before the return.
  Guard.join();
  return Error;
}

} // namespace

TEST(HttpClient, TrickledAnswerEndsAtTheTotalTimeout) {
  // Fifteen bytes every 100 ms: never a stall, never an end.
  TCannedHttpServer Agent({[](const std::string &, const TCannedHttpServer::TWrite &Write) {
    if (!Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"))
      return;
    // Write turns false once the client has gone, which ends the loop. At 150 bytes a second the
    // announced million would take almost two hours.
    while (Write("<root><a>1</a>\n"))
      std::this_thread::sleep_for(100ms);
  }});
  TGUIHttpClient Client;
  Client.SetHost(Agent.Host());
  // The gaps of 100 ms stay far below the 1 s limits, so only the third value, the total of 2 s,
  // can end this exchange.
  Client.SetTimeouts(1s, 1s, 2s);
  EXPECT_EQ(ExchangeError(Client, XmlGetStatus),
            "No complete answer from " + Agent.Host() + " within 2 seconds");
}

TEST(HttpClient, UnannouncedAnswerBeyondSixtyFourMebibytesIsRefused) {
  // No Content-Length: only counting the bytes as they come can stop it.
  TCannedHttpServer Agent({[](const std::string &, const TCannedHttpServer::TWrite &Write) {
    // Chunks of 1 MiB after 15 opening bytes: the 64th one crosses 64 MiB. The loop stops at 100,
    // so the agent finishes even if it is never cut off.
    const std::string Chunk(1 << 20, 'x');
    if (!Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n\xEF\xBB\xBF<root><json>"))
      return;
    for (int I = 0; I < 100 && Write(Chunk); ++I) {
    }
  }});
  TGUIHttpClient Client;
  Client.SetHost(Agent.Host());
  EXPECT_EQ(ExchangeError(Client, XmlGetAlerts),
            "The answer of " + Agent.Host() + " is larger than 64 MiB");
}

TEST(HttpClient, DeeplyNestedAlertListIsRefused) {
  struct TCase {
    int Depth;
    std::string Error;
  } Cases[] = {
      {5000, "nested deeper than 32 levels"},
      {33, "nested deeper than 32 levels"},
      {32, "JSON array element is not an object"}, // parsed; then not an alert list
  };
  for (const TCase &C : Cases) {
    // Depth 2 would give [[]]. Nesting is legal text to the exchange itself, so the refusal is
    // expected from CheckAlertList and not from Execute.
    TCannedHttpServer Agent(AnsweringWith(AnswerDocument("<json>" + std::string(C.Depth, '[') +
                                                         std::string(C.Depth, ']') + "</json>")));
    TGUIHttpClient Client;
    Client.SetHost(Agent.Host());
    ASSERT_EQ(ExchangeError(Client, XmlGetAlerts), "no error");
    const std::string Error = [&] {
      try {
        CheckAlertList(Client.Reader().ReadString("json"));
        return std::string("no error");
      } catch (const std::exception &E) {
        return std::string(E.what());
      }
    }();
    EXPECT_NE(Error.find(C.Error), std::string::npos) << C.Depth << ": " << Error;
  }
}

TEST(HttpClient, PeriodListOfNinetyNineThousandItemsIsReadWhole) {
  std::string Downtime;
  // Only the last item has a duration. Reading 0 at the front and 42 at the back shows that empty
  // items count, that order is kept and that the end is not cut off.
  for (int I = 0; I < 99000; ++I)
    Downtime += I == 98999 ? "<d><duration>42</duration></d>" : "<d/>";
  TCannedHttpServer Agent(
      AnsweringWith(AnswerDocument("<speed/><ping/><downtime>" + Downtime + "</downtime>")));
  TGUIHttpClient Client;
  Client.SetHost(Agent.Host());
  ASSERT_EQ(ExchangeError(Client, XmlGetPeriodData), "no error");
  const TPeriodItems Items = ReadPeriodItems(Client.Reader());
  ASSERT_EQ(Items.Downs.size(), 99000u);
  EXPECT_EQ(Items.Downs.front()->Duration, 0);
  EXPECT_EQ(Items.Downs.back()->Duration, 42);
}
