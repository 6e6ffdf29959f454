/*
 * Runs a THttpServer inside the test process and checks its answers over real sockets, with raw
 * bytes through TRawConnection and with curl through TCurlClient. The fixture starts a TEchoServer
 * before each test; its DoPost echoes what the server parsed, and its counter Posts shows whether
 * a request got that far. Tests that need other limits or time-outs put a new server in its place.
 * Port() asks the current server, so clients have to be made after such a restart.
 */
#include "Core.Http.Server.h"

#include "Common.Types.h"
#include "HttpTestClient.h"
#include "IPUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string Password = "s3cr\xC3\xA9t"; // UTF-8 on both ends

// Answers "user|password|body"; "fail" raises, "block" waits for Gate.
class TEchoServer : public THttpServer {
public:
  // Atomic because the server's threads raise it while the test thread reads it. DoPost counts
  // before it does anything else, so a nonzero value also means that a "block" request is already
  // inside.
  std::atomic<int> Posts{0};
  TEvent Gate{true, false};

protected:
  void DoPost(THttpRequest &Request, THttpResponse &Response) override {
    ++Posts;
    if (Request.PostStream == "fail")
      throw std::runtime_error("Broken \xC3\xA4");
    // The wait ends by itself after 5 s, so a test that stops before setting Gate does not leave
    // this handler stuck.
    if (Request.PostStream == "block")
      Gate.WaitFor(5s);
    Response.ContentStream = Request.UserName + "|" + Request.Password + "|" + Request.PostStream;
  }
  bool CheckPostLogin(const std::string &UserName, const std::string &Pass) override {
    return UserName == LoginUserName && Pass == Password;
  }
};

class HttpServer : public ::testing::Test {
protected:
  // Can be called again within a test: the assignment destroys the old server before the new one
  // starts. Port 0 lets the system pick a free port, so Port() is useful only after Start.
  void StartServer(bool LocalOnly = false, int KeepAlive = 5, std::chrono::milliseconds Read = 5s) {
    Server = std::make_unique<TEchoServer>();
    // The cases here log in wrongly on purpose, one after another.
    TServerLimits Limits;
    Limits.LoginDelay = 0ms;
    Server->SetLimits(Limits);
    Server->SetKeepAlive(true);
    Server->SetLocalOnly(LocalOnly);
    Server->SetPort(0);
    Server->SetTimeouts(KeepAlive, Read);
    Server->SetMethods(hmPost);
    Server->SetLoginMethods(hmPost);
    Server->Start();
  }
  void SetUp() override { StartServer(); }
  int Port() const { return Server->Port(); }

  std::unique_ptr<TEchoServer> Server;
};

// Extra must be whole header lines, each with its own line end, because Content-Length follows it
// directly. Post("doc") announces 3 bytes.
std::string Post(const std::string &Body, const std::string &Extra = "",
                 const std::string &Target = "/") {
  return "POST " + Target + " HTTP/1.1\r\nHost: x\r\n" + Extra +
         "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

// Sends one datagram to 127.0.0.1:Port and returns the answer ("" after 300 ms).
std::string Discover(int Port, const std::string &Datagram) {
  TUniqueFd Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(uint16_t(Port));
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(Fd.Get(), Datagram.data(), Datagram.size(), 0, reinterpret_cast<sockaddr *>(&To),
           sizeof To);
  pollfd P{Fd.Get(), POLLIN, 0};
  // Zero means the 300 ms passed and a negative value means an error; both count as no answer.
  if (::poll(&P, 1, 300) <= 0)
    return "";
  char Buffer[256];
  ssize_t Size = ::recv(Fd.Get(), Buffer, sizeof Buffer, 0);
  return Size > 0 ? std::string(Buffer, size_t(Size)) : "";
}

} // namespace

TEST_F(HttpServer, AnswersOnTheWire) {
  const std::string Good = "Authorization: " + BasicAuthorization("kovel", Password) + "\r\n";
  const std::string Html = "text/html; charset=utf-8";
  const std::string Page405 = "<HTML><BODY><B>405 Method not allowed</B></BODY></HTML>";
  const std::string Page400 = "<HTML><BODY><B>400 Bad Request</B></BODY></HTML>";
  // Authenticate is filled for the two 401 cases only; the others expect an empty value.
  struct {
    const char *What;
    std::string Request;
    int Status;
    std::string Body;
    std::string Authenticate;
  } Cases[] = {
      {"served", Post("doc", Good), 200, "kovel|" + Password + "|doc", ""},
      {"GET with good login", "GET / HTTP/1.1\r\nHost: x\r\n" + Good + "\r\n", 405, Page405, ""},
      {"DELETE", "DELETE / HTTP/1.1\r\nHost: x\r\n" + Good + "\r\n", 405, Page405, ""},
      {"no credentials", Post("doc"), 401, "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>",
       "Basic realm=\"Login required\""},
      // Credentials in the URL would end up in logs: only the header carries them.
      {"query credentials", Post("doc", "", "/?user=kovel&pass=s3cr%C3%A9t"), 400, Page400, ""},
      {"query beside the header", Post("doc", Good, "/?user=nobody&pass=x"), 400, Page400, ""},
      {"user name is exact",
       Post("doc", "Authorization: " + BasicAuthorization("Kovel", Password) + "\r\n"), 403,
       "Forbidden", ""},
      {"password is exact",
       Post("doc", "Authorization: " + BasicAuthorization("kovel", "S3cr\xC3\xA9t") + "\r\n"), 403,
       "Forbidden", ""},
      {"not base64", Post("doc", "Authorization: Basic !!!!\r\n"), 403, "Forbidden", ""},
      {"other scheme", Post("doc", "Authorization: Bearer abc\r\n"), 401,
       "Unsupported authorization scheme.", "Basic realm=\"Login required\""},
      {"failure inside", Post("fail", Good), 500, "Broken \xC3\xA4", ""},
  };
  for (const auto &C : Cases) {
    // A new connection for each case, so that no case depends on whether the server closed the one
    // before it.
    TRawConnection Connection(Port());
    Connection.Send(C.Request);
    THttpAnswer Answer = Connection.ReadAnswer();
    EXPECT_EQ(Answer.Status, C.Status) << C.What;
    EXPECT_EQ(Answer.Body, C.Body) << C.What;
    EXPECT_EQ(Answer.Header("content-type"), Html) << C.What;
    EXPECT_EQ(Answer.Header("www-authenticate"), C.Authenticate) << C.What;
  }
  // Status lines carry the library's standard reason phrases.
  TRawConnection Connection(Port());
  // Three requests share this connection, so the 200 and the 403 must both leave it open for the
  // next one.
  Connection.Send(Post("doc", Good));
  EXPECT_EQ(Connection.ReadAnswer().StatusLine, "HTTP/1.1 200 OK");
  Connection.Send(Post("doc", "Authorization: " + BasicAuthorization("x", "y") + "\r\n"));
  EXPECT_EQ(Connection.ReadAnswer().StatusLine, "HTTP/1.1 403 Forbidden");
  Connection.Send(Post("fail", Good));
  EXPECT_EQ(Connection.ReadAnswer().StatusLine, "HTTP/1.1 500 Internal Server Error");
}

TEST_F(HttpServer, HeadIsRefused) {
  TRawConnection Connection(Port());
  Connection.Send("HEAD / HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                  BasicAuthorization("kovel", Password) + "\r\n\r\n");
  // An answer to HEAD has no body even if its Content-Length names a size, so a reader must not
  // wait for those bytes.
  EXPECT_EQ(Connection.ReadAnswer(true).Status, 405);
  EXPECT_EQ(Server->Posts, 0);
}

TEST_F(HttpServer, KeepAliveAndCurlCredentialsInUtf8) {
  TCurlClient Client(Port());
  for (int I = 0; I < 20; ++I) {
    THttpAnswer Answer = Client.Post("n" + std::to_string(I), "kovel", Password);
    ASSERT_EQ(Answer.Status, 200);
    EXPECT_EQ(Answer.Body, "kovel|" + Password + "|n" + std::to_string(I));
    // The first request opens the connection and the other 19 must reuse it. The numbered bodies
    // show that each answer belongs to its own request.
    EXPECT_EQ(Client.NewConnections(), I == 0 ? 1 : 0) << "request " << I;
  }
}

TEST_F(HttpServer, OpenConnectionsNeverMakeAnotherConsoleWait) {
  // Many idle keep-alive consoles and one whose command is still running; here
  // they all come from one address, so that address may hold them all.
  Server.reset();
  // StartServer sets limits of its own, so this test builds its server by hand to raise the number
  // of connections one address may hold.
  Server = std::make_unique<TEchoServer>();
  TServerLimits Limits;
  Limits.ConnectionsPerAddress = 100;
  Server->SetLimits(Limits);
  Server->SetKeepAlive(true);
  Server->SetPort(0);
  Server->SetMethods(hmPost);
  Server->SetLoginMethods(hmPost);
  Server->Start();
  std::vector<std::unique_ptr<TRawConnection>> Idle;
  for (int I = 0; I < 64; ++I) {
    Idle.push_back(std::make_unique<TRawConnection>(Port()));
    ASSERT_TRUE(Idle.back()->Connected());
  }
  TRawConnection Busy(Port());
  Busy.Send(Post("block", "Authorization: " + BasicAuthorization("kovel", Password) + "\r\n"));
  // Ends once the "block" request is inside DoPost, so the timing below starts with a command that
  // is really running.
  while (Server->Posts == 0)
    std::this_thread::sleep_for(1ms);

  auto Started = std::chrono::steady_clock::now();
  TCurlClient Client(Port());
  EXPECT_EQ(Client.Post("quick", "kovel", Password).Status, 200);
  // A hang guard: a request queued behind the blocked one would never be answered.
  EXPECT_LT(std::chrono::steady_clock::now() - Started, 5s);
  // 64 idle connections, the busy one and the curl client's kept-alive one make 66.
  EXPECT_GE(Server->ActiveConnections(), 66);

  Server->Gate.SetEvent();
  EXPECT_EQ(Busy.ReadAnswer().Status, 200);
}

TEST_F(HttpServer, OversizedTruncatedAndSlowRequests) {
  // Short time-outs, 1 s for keep-alive and 300 ms for reading, let the closes below come well
  // within their 3 s bounds.
  StartServer(false, 1, 300ms);
  const std::string Good = "Authorization: " + BasicAuthorization("kovel", Password) + "\r\n";
  {
    TRawConnection Connection(Port());
    // One byte over the limit is announced but only three are sent, so a 413 shows that the server
    // decided without waiting for the body.
    Connection.Send("POST / HTTP/1.1\r\nHost: x\r\n" + Good + "Content-Length: " +
                    std::to_string(THttpServer::MaxBodySize + 1) + "\r\n\r\nabc");
    THttpAnswer Answer = Connection.ReadAnswer();
    EXPECT_EQ(Answer.Status, 413);
    EXPECT_EQ(Answer.Body, "<HTML><BODY><B>413 Payload Too Large</B></BODY></HTML>");
  }
  {
    // A body cut short: the connection ends without a command being run.
    TRawConnection Connection(Port());
    // The server has 3 of 100 bytes and waits for the other 97 until its read time-out ends the
    // connection.
    Connection.Send("POST / HTTP/1.1\r\nHost: x\r\n" + Good + "Content-Length: 100\r\n\r\nabc");
    EXPECT_TRUE(Connection.WaitClosed(3s));
  }
  {
    // A request that stalls in its headers is closed after the read time-out.
    TRawConnection Connection(Port());
    Connection.Send("POST / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(Connection.WaitClosed(3s));
  }
  {
    TRawConnection Connection(Port());
    Connection.Send("GARBAGE\r\n\r\n");
    EXPECT_EQ(Connection.ReadAnswer().Status, 400);
  }
  // Has to come before the good request below, which raises the counter to 1.
  EXPECT_EQ(Server->Posts, 0);
  TCurlClient Client(Port());
  EXPECT_EQ(Client.Post("after", "kovel", Password).Status, 200);
}

TEST_F(HttpServer, ListensDualStackOrOnLoopbackOnly) {
  for (bool LocalOnly : {false, true}) {
    StartServer(LocalOnly);
    EXPECT_TRUE(TRawConnection(Port(), "127.0.0.1").Connected()) << LocalOnly;
    EXPECT_EQ(TRawConnection(Port(), "127.0.0.2").Connected(), !LocalOnly) << LocalOnly;
    EXPECT_EQ(TRawConnection(Port(), "::1").Connected(), !LocalOnly) << LocalOnly;
    EXPECT_EQ(Discover(Port(), "Vantor"), GetLocalComputerName()) << LocalOnly;
  }
}

TEST_F(HttpServer, PortInUseFailsTheStart) {
  TEchoServer Second;
  // Asks for the port the fixture's server already holds. The failed start must leave that server
  // working, which the request at the end checks.
  Second.SetPort(Port());
  Second.SetMethods(hmPost);
  EXPECT_THROW(Second.Start(), std::runtime_error);
  TCurlClient Client(Port());
  EXPECT_EQ(Client.Post("still", "kovel", Password).Status, 200);
}

TEST_F(HttpServer, DiscoveryAnswersOnlyTheExactText) {
  ASSERT_FALSE(GetLocalComputerName().empty());
  EXPECT_EQ(Discover(Port(), "Vantor"), GetLocalComputerName());
  // The explicit length 7 keeps the zero byte after the six letters. A comparison that stopped at
  // the zero byte would wrongly accept this datagram.
  EXPECT_EQ(Discover(Port(), std::string("Vantor\0", 7)), "");
  EXPECT_EQ(Discover(Port(), "vantor"), "");
  EXPECT_EQ(Discover(Port(), "Vantor "), "");
  EXPECT_EQ(Discover(Port(), ""), "");
  // Still listening after the ignored datagrams.
  EXPECT_EQ(Discover(Port(), "Vantor"), GetLocalComputerName());
}

TEST_F(HttpServer, StopEndsIdleKeepAliveConnections) {
  // Time-outs of a minute, so that a stop that waited for them fails the hang guard below.
  StartServer(false, 60, 60s);
  TCurlClient Client(Port());
  ASSERT_EQ(Client.Post("x", "kovel", Password).Status, 200);
  // Two kinds of idle connection are open at the stop: one that has been served and waits for its
  // next request, and this one, which never sent anything.
  TRawConnection Idle(Port());
  auto Started = std::chrono::steady_clock::now();
  Server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - Started, 10s);
}
