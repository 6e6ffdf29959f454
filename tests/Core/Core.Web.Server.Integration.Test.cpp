// The agent's page for browsers at the HTTP level, against a real agent on
// loopback: headers, login with the console's password and its refusals, the
// session cookie, the cross-site checks, logout and the command port's limits.

#include "Common.Streaming.h"
#include "Core.Web.Server.h"
#include "HttpTestClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Each test here runs a real agent process and checks what a client on loopback gets back: status,
// headers and markers in the body. WebHttpRequest writes the raw request text, and TWebHttpSession
// plays a browser, carrying its connection and cookie from one answer into the next request.
// IsWebLoginPage and IsWebStatusPage tell the two pages apart by the form each one holds. A
// password, where a test needs one, is set through the command port before the first login,
// because the page asks for that same password.
const std::string WebHttpCsp = TWebServer::ContentSecurityPolicy;

// Headers come without line ends; each gets its CRLF here. Only a POST is given a Content-Length,
// so a body belongs to POST alone, and it must already be form-encoded: "a=1" is sent as it stands
// with a length of 3.
std::string WebHttpRequest(const std::string &Method, const std::string &Path, int Port,
                           const std::vector<std::string> &Headers = {},
                           const std::string &Body = std::string()) {
  std::string Text =
      Method + " " + Path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port) + "\r\n";
  for (const std::string &Header : Headers)
    Text += Header + "\r\n";
  if (Method == "POST")
    Text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(Body.size()) + "\r\n";
  return Text + "\r\n" + Body;
}

// A browser of the page: one keep-alive connection and the session cookie.
class TWebHttpSession {
public:
  explicit TWebHttpSession(int Port)
      : FPort(Port), FConnection(std::make_unique<TRawConnection>(Port)) {}

  THttpAnswer Get(const std::string &Path) { return Send("GET", Path, {}, ""); }
  // A form of the page itself: the Origin and fetch metadata a browser sends.
  THttpAnswer Submit(const std::string &Path, const std::string &Form) {
    return Send(
        "POST", Path,
        {"Origin: http://127.0.0.1:" + std::to_string(FPort), "Sec-Fetch-Site: same-origin"}, Form);
  }
  // Sends exactly the headers given plus the session cookie, so a test can leave out or forge the
  // Origin that Submit would add. The answer may change both Cookie and FConnection before it is
  // returned.
  THttpAnswer Send(const std::string &Method, const std::string &Path,
                   std::vector<std::string> Headers, const std::string &Body) {
    // The foreign cookie in front makes the agent look for its own by name; taking the first pair
    // of the header would fail every logged-in request.
    if (!Cookie.empty())
      Headers.push_back("Cookie: other=1; vtr_session=" + Cookie);
    FConnection->Send(WebHttpRequest(Method, Path, FPort, Headers, Body));
    THttpAnswer Answer = FConnection->ReadAnswer();
    const std::string SetCookie = Answer.Header("set-cookie");
    // The name and its equals sign are 12 characters, so the value runs from there to the first
    // semicolon. The logout answer "vtr_session=; Path=/" has its semicolon at 12, which leaves
    // Cookie empty, and the next request carries no Cookie header.
    if (SetCookie.rfind("vtr_session=", 0) == 0)
      Cookie = SetCookie.substr(12, SetCookie.find(';') - 12);
    // Status 0 stands for no answer. In both cases the old connection can't carry another request,
    // so a new one takes its place; the cookie lives in the session object and survives the
    // change.
    if (Answer.Header("connection") == "close" || Answer.Status == 0)
      FConnection = std::make_unique<TRawConnection>(FPort);
    return Answer;
  }
  // The password goes into the form unencoded, so the caller writes a space as a plus: "s3cret+pw"
  // logs in with "s3cret pw".
  THttpAnswer LogIn(const std::string &Password) {
    return Submit("/login", "password=" + Password);
  }
  // The token of the forms on the status page.
  std::string CsrfToken() {
    // Reads the 32 characters after the marker, or returns an empty string when the page has no
    // such field. This is a real visit to the status page, so it also uses up a notice that waits
    // to be shown once.
    const std::string Page = Get("/").Body;
    const std::string Marker = "name=\"csrf\" value=\"";
    const size_t At = Page.find(Marker);
    return At == std::string::npos ? "" : Page.substr(At + Marker.size(), 32);
  }

  // Public so that a test can put back a cookie the agent has told the browser to drop.
  std::string Cookie;

private:
  int FPort;
  std::unique_ptr<TRawConnection> FConnection;
};

// Looks at the body only, so it also recognises the login form inside a 403 refusal.
bool IsWebLoginPage(const THttpAnswer &Answer) {
  return Answer.Body.find("action=\"/login\"") != std::string::npos;
}

bool IsWebStatusPage(const THttpAnswer &Answer) {
  return Answer.Body.find("action=\"/logout\"") != std::string::npos;
}

// Sets the console password through the command port (none is set at first).
void SetWebTestPassword(TAgentProcess &Agent, const std::string &Password) {
  // The last argument of Post is the password in force, empty here, so this works only while the
  // agent has none. An ASSERT ends this function alone: the calling test goes on with the failure
  // recorded.
  TCurlClient Console(Agent.Port());
  const THttpAnswer Answer = Console.Post(CommandRequest(XmlSetSettings, {{"password", Password},
                                                                          {"speed", "1"},
                                                                          {"uptime", "1"},
                                                                          {"interval", "30"},
                                                                          {"ping", "10"}}),
                                          LoginUserName, "");
  ASSERT_EQ(Answer.Status, 200);
  ASSERT_NE(Answer.Body.find("<value>1</value>"), std::string::npos) << Answer.Body;
}

// The agent is already running on return, so its ports can be asked for at once. ExtraToml is
// added to the test configuration, for example a [limits] table.
std::unique_ptr<TAgentProcess> StartWebHttpAgent(const std::string &ExtraToml = std::string()) {
  TAgentOptions Options;
  Options.Web = true;
  Options.ExtraToml = ExtraToml;
  auto Agent = std::make_unique<TAgentProcess>(Options);
  Agent->Start();
  return Agent;
}

// Another program's listener on a loopback port.
class TWebPortTaken {
public:
  // Reports failure through Held instead of throwing: if bind fails, listen is skipped and Held
  // stays false. The port is taken for as long as the object lives.
  explicit TWebPortTaken(int Port) : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<uint16_t>(Port));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Held = ::bind(FFd, reinterpret_cast<sockaddr *>(&Address), sizeof Address) == 0 &&
           ::listen(FFd, 1) == 0;
  }
  ~TWebPortTaken() { ::close(FFd); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  TWebPortTaken(const TWebPortTaken &) = delete;
  TWebPortTaken &operator=(const TWebPortTaken &) = delete;
  bool Held = false;

private:
  int FFd;
};

} // namespace

TEST(WebPageHttp, EveryAnswerForbidsWhatThePageDoesNotNeed) {
  auto Agent = StartWebHttpAgent();
  const int Port = Agent->WebPort();
  // Requests are built in full beforehand because the cases differ in method, path and headers.
  // The filler of 70 * 1024 = 71680 bytes alone pushes the last head over the limit.
  struct TCase {
    const char *Name;
    std::string Request;
    int Status;
    std::string ContentType;
  } Cases[] = {
      {"login page", WebHttpRequest("GET", "/", Port), 200, "text/html; charset=utf-8"},
      {"a period", WebHttpRequest("GET", "/?period=month", Port), 200, "text/html; charset=utf-8"},
      {"style sheet", WebHttpRequest("GET", "/style.css", Port), 200, "text/css; charset=utf-8"},
      {"no icon", WebHttpRequest("GET", "/favicon.ico", Port), 204, "text/html; charset=utf-8"},
      {"unknown page", WebHttpRequest("GET", "/admin", Port), 404, "text/html; charset=utf-8"},
      {"unknown form", WebHttpRequest("POST", "/admin", Port, {}, "a=1"), 404,
       "text/html; charset=utf-8"},
      {"other method", WebHttpRequest("PUT", "/", Port), 405, "text/html; charset=utf-8"},
      {"head over the limit",
       WebHttpRequest("GET", "/", Port, {"X-Filler: " + std::string(70 * 1024, 'x')}), 431,
       "text/html; charset=utf-8"},
  };
  for (const TCase &C : Cases) {
    // A connection for each case keeps them apart: an answer that ends its connection, as an
    // oversized head may, can't spoil the next case.
    TRawConnection Connection(Port);
    Connection.Send(C.Request);
    const THttpAnswer Answer = Connection.ReadAnswer();
    EXPECT_EQ(Answer.Status, C.Status) << C.Name;
    EXPECT_EQ(Answer.Header("content-type"), C.ContentType) << C.Name;
    EXPECT_EQ(Answer.Header("content-security-policy"), WebHttpCsp) << C.Name;
    EXPECT_EQ(Answer.Header("x-content-type-options"), "nosniff") << C.Name;
    EXPECT_EQ(Answer.Header("referrer-policy"), "same-origin") << C.Name;
    EXPECT_EQ(Answer.Header("x-frame-options"), "DENY") << C.Name;
    // The style sheet is also a 200, so the type is checked as well. Nobody has logged in, which
    // is why both HTML pages with status 200 must be the login form.
    if (C.Status == 200 && C.ContentType.rfind("text/html", 0) == 0) {
      EXPECT_EQ(Answer.Header("cache-control"), "no-store") << C.Name;
      EXPECT_TRUE(IsWebLoginPage(Answer)) << C.Name << ": " << Answer.Body;
    }
  }
  EXPECT_EQ(Agent->Stop(), 0) << Agent->Stderr();
}

TEST(WebPageHttp, CommandPortStillRefusesGetWithItsOwnPage) {
  auto Agent = StartWebHttpAgent();
  TRawConnection Connection(Agent->Port());
  Connection.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const THttpAnswer Answer = Connection.ReadAnswer();
  EXPECT_EQ(Answer.StatusLine, "HTTP/1.1 405 Method Not Allowed");
  // The whole map is compared, so a security header of the page that turned up on the command port
  // would fail the test, just like a missing header.
  const std::map<std::string, std::string> Expected = {{"content-length", "55"},
                                                       {"content-type", "text/html; charset=utf-8"},
                                                       {"keep-alive", "timeout=90, max=1000000"}};
  EXPECT_EQ(Answer.Headers, Expected);
  EXPECT_EQ(Answer.Body, "<HTML><BODY><B>405 Method not allowed</B></BODY></HTML>");
  EXPECT_EQ(Agent->Stop(), 0) << Agent->Stderr();
}

TEST(WebPageHttp, LogsInWithTheConsolePasswordAndOut) {
  auto Agent = StartWebHttpAgent();
  SetWebTestPassword(*Agent, "s3cret pw");
  TWebHttpSession Browser(Agent->WebPort());
  // As form data the last one decodes to the right password with a space at its end, so a
  // comparison that trims its input would let it in. The second is only the beginning of the
  // password.
  for (const std::string Wrong : {"", "s3cret", "s3cret+pw+"}) {
    const THttpAnswer Refused = Browser.LogIn(Wrong);
    EXPECT_EQ(Refused.Status, 403) << Wrong;
    EXPECT_EQ(Refused.Header("set-cookie"), "") << Wrong;
    EXPECT_NE(Refused.Body.find(TWebServer::WrongPasswordText), std::string::npos) << Wrong;
    EXPECT_TRUE(IsWebLoginPage(Refused)) << Wrong;
  }
  EXPECT_TRUE(IsWebLoginPage(Browser.Get("/")));
  // The journal names the address, once per interval however many failed.
  EXPECT_TRUE(WaitUntil([&] {
    // Polled, since the entry may reach the database after the answer reaches the browser. The
    // text must match in full, count included, so a second row with the same text fails too.
    TSQLiteReader Db(Agent->DatabasePath());
    return Db.Value("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'Failed web login from "
                    "127.0.0.1 (1 since the last report)'") == "1";
  }));

  const THttpAnswer Login = Browser.LogIn("s3cret+pw");
  EXPECT_EQ(Login.Status, 303);
  EXPECT_EQ(Login.Header("location"), "/");
  // Send has already taken Browser.Cookie from this header, so the check is really about the
  // attributes. Max-Age is 8 hours: 8 * 3600 = 28800. Over plain HTTP there is no Secure
  // attribute.
  EXPECT_EQ(Login.Header("set-cookie"),
            "vtr_session=" + Browser.Cookie + "; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict");
  EXPECT_EQ(Browser.Cookie.size(), 32u);
  const THttpAnswer Status = Browser.Get("/?period=week");
  EXPECT_EQ(Status.Status, 200);
  EXPECT_TRUE(IsWebStatusPage(Status)) << Status.Body;
  EXPECT_EQ(Status.Header("cache-control"), "no-store");
  EXPECT_EQ(Status.Header("content-security-policy"), WebHttpCsp);

  // A second login gets a session of its own; the first stays valid.
  TWebHttpSession Other(Agent->WebPort());
  EXPECT_EQ(Other.LogIn("s3cret+pw").Status, 303);
  EXPECT_NE(Other.Cookie, Browser.Cookie);

  // Copied before the logout, because Send empties Cookie when the answer clears it.
  const std::string OldCookie = Browser.Cookie;
  const THttpAnswer Logout = Browser.Submit("/logout", "csrf=" + Browser.CsrfToken());
  EXPECT_EQ(Logout.Status, 303);
  EXPECT_EQ(Logout.Header("set-cookie"),
            "vtr_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // The old cookie, kept by a browser that ignores the answer, is worth nothing.
  Browser.Cookie = OldCookie;
  EXPECT_TRUE(IsWebLoginPage(Browser.Get("/")));
  // Its forms lead back to the login form and change nothing.
  for (const char *Path : {"/run-test", "/logout"}) {
    // With a live session a wrong token gets 403; without one the answer is a redirect to the
    // login form, whatever the token.
    const THttpAnswer Ended = Browser.Submit(Path, "csrf=" + std::string(32, '0'));
    EXPECT_EQ(Ended.Status, 303) << Path;
    EXPECT_EQ(Ended.Header("location"), "/") << Path;
  }
  // Logging out one browser must leave the other's session alone.
  EXPECT_TRUE(IsWebStatusPage(Other.Get("/")));
  EXPECT_EQ(Agent->Stop(), 0) << Agent->Stderr();
}

TEST(WebPageHttp, RefusesFormsThatDoNotComeFromThePage) {
  auto Agent = StartWebHttpAgent();
  const int Port = Agent->WebPort();
  TWebHttpSession Browser(Port);
  // No password is set: a browser on this machine logs in with the empty one.
  ASSERT_EQ(Browser.LogIn("").Status, 303);
  // Fetched once and used for all the cases and the final form, so the token has to stay the same
  // for the whole session.
  const std::string Token = Browser.CsrfToken();
  ASSERT_EQ(Token.size(), 32u);
  const std::string Own = "Origin: http://127.0.0.1:" + std::to_string(Port);
  // The first four cases have the right origin and fail on the token, which counts only in the
  // form body. The next four carry the valid token and fail on where they come from. The login has
  // the right, empty password, so only its origin can be the reason for the refusal.
  struct TCase {
    const char *Name;
    std::string Path;
    std::vector<std::string> Headers;
    std::string Form;
  } Cases[] = {
      {"no token", "/run-test", {Own, "Sec-Fetch-Site: same-origin"}, ""},
      {"wrong token", "/run-test", {Own}, "csrf=" + std::string(32, '0')},
      {"token of the cookie", "/run-test", {Own}, "csrf=" + Browser.Cookie},
      {"token in the address", "/run-test?csrf=" + Token, {Own}, ""},
      {"other site's page",
       "/run-test",
       {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"},
       "csrf=" + Token},
      {"other site, fetch metadata only",
       "/logout",
       {"Sec-Fetch-Site: cross-site"},
       "csrf=" + Token},
      {"other port of this host",
       "/logout",
       {"Origin: http://127.0.0.1:1", "Sec-Fetch-Site: same-site"},
       "csrf=" + Token},
      {"sandboxed frame", "/logout", {"Origin: null"}, "csrf=" + Token},
      {"login from another site", "/login", {"Origin: http://evil.example"}, "password="},
  };
  for (const TCase &C : Cases) {
    // Send and not Submit, which would add the page's own Origin to every case.
    const THttpAnswer Answer = Browser.Send("POST", C.Path, C.Headers, C.Form);
    EXPECT_EQ(Answer.Status, 403) << C.Name;
    // A refusal must neither start a session nor clear the one in use.
    EXPECT_EQ(Answer.Header("set-cookie"), "") << C.Name;
    EXPECT_EQ(Answer.Header("location"), "") << C.Name;
  }
  // None of them ended the session; the page's own form works.
  const THttpAnswer Run = Browser.Submit("/run-test", "csrf=" + Token);
  EXPECT_EQ(Run.Status, 303);
  EXPECT_EQ(Run.Header("location"), "/");
  // The notice belongs to the session: the redirect only points to the page, and the next visit
  // shows the text.
  const THttpAnswer Page = Browser.Get("/");
  EXPECT_NE(Page.Body.find("Speed test started."), std::string::npos) << Page.Body;
  // The notice is shown once.
  EXPECT_EQ(Browser.Get("/").Body.find("Speed test started."), std::string::npos);
  EXPECT_EQ(Agent->Stop(), 0) << Agent->Stderr();
}

TEST(WebPageHttp, FailedLoginsWaitInTheCommandPortsBackOff) {
  // A long wait after the first failure: a login that waits for it is not
  // answered within the second the test gives it.
  auto Agent = StartWebHttpAgent("[limits]\nlogin_delay = 60\nlogin_delay_max = 60\n");
  SetWebTestPassword(*Agent, "pw");
  TWebHttpSession Browser(Agent->WebPort());
  // The first failure is answered straight away; the delay falls on the attempts after it.
  EXPECT_EQ(Browser.LogIn("guess").Status, 403);
  // The next attempt of the address waits, on this port and on the command port.
  TRawConnection Web(Agent->WebPort());
  // The right password on a new connection: the wait is tied to the address, so neither of them
  // gets round it.
  Web.Send(WebHttpRequest("POST", "/login", Agent->WebPort(), {}, "password=pw"));
  EXPECT_EQ(Web.ReadAnswer(false, 1s).Status, 0);
  TRawConnection Console(Agent->Port());
  const std::string Body = CommandRequest(XmlSessionSetup);
  // Written by hand on a raw connection so that the test can give up after one second without an
  // answer.
  Console.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
               BasicAuthorization(LoginUserName, "pw") +
               "\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body);
  EXPECT_EQ(Console.ReadAnswer(false, 1s).Status, 0);
  // The agent stops at once all the same.
  EXPECT_EQ(Agent->Stop(), 0) << Agent->Stderr();
}

TEST(WebPageHttp, KeepsTheCommandPortsConnectionLimits) {
  auto Agent = StartWebHttpAgent("[limits]\nconnections_per_address = 2\nrequest_timeout = 0.3\n"
                                 "login_delay = 0.01\nlogin_delay_max = 0.1\n");
  const int Port = Agent->WebPort();
  TRawConnection First(Port), Second(Port);
  // An answer on each shows that the agent has accepted and counted both before the third one
  // arrives.
  for (TRawConnection *Connection : {&First, &Second}) {
    Connection->Send(WebHttpRequest("GET", "/", Port));
    EXPECT_EQ(Connection->ReadAnswer().Status, 200);
  }
  // The two kept-alive connections are all the address may hold: a third is
  // closed at once (10 s: a hang guard, as below).
  TRawConnection Third(Port);
  EXPECT_TRUE(Third.WaitClosed(10s));
  // A request that does not arrive whole within the request time-out ends its
  // connection.
  First.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(First.WaitClosed(10s));
  // By now this connection has been idle for longer than those 0.3 s: the time-out applies to a
  // request under way, not to the pause between two.
  Second.Send(WebHttpRequest("GET", "/style.css", Port));
  EXPECT_EQ(Second.ReadAnswer().Status, 200);
  EXPECT_EQ(Agent->Stop(), 0) << Agent->Stderr();
}

TEST(WebPageHttp, SessionCookieIsSecureOverHttps) {
  TTempDir Dir("vtr-web-tls");
  MakeTestCertificate(Dir.File("cert.pem"), Dir.File("key.pem"));
  TAgentOptions Options;
  Options.Web = true;
  Options.TlsCert = Dir.File("cert.pem");
  Options.TlsKey = Dir.File("key.pem");
  TAgentProcess Agent(Options);
  Agent.Start();
  // Used both as the address and as the Origin header, so the scheme must be https for the form to
  // count as the page's own.
  const std::string Origin = "https://127.0.0.1:" + std::to_string(Agent.WebPort());
  std::string Output;
  // The page shares [network]'s certificate.
  EXPECT_EQ(RunProgram({"curl", "-sS", "-i", "--cacert", Dir.File("cert.pem"), "-H",
                        "Origin: " + Origin, "-d", "password=", Origin + "/login"},
                       &Output),
            0)
      << Output;
  // The -i option puts the answer's headers into Output, where the status and cookie attributes
  // are looked up. The empty password is right because none is set.
  EXPECT_NE(Output.find("HTTP/1.1 303"), std::string::npos) << Output;
  EXPECT_NE(Output.find("; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos) << Output;
  // Plain HTTP on the page's port gets nowhere.
  TRawConnection Plain(Agent.WebPort());
  Plain.Send(WebHttpRequest("GET", "/", Agent.WebPort()));
  EXPECT_EQ(Plain.ReadAnswer(false, 2s).Status, 0);
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
}

TEST(WebPageHttp, ATakenDefaultPortCostsOnlyThePageAChosenOneTheStart) {
  // A free command port whose next one is free too, then taken by another program.
  int Port = 0;
  std::unique_ptr<TWebPortTaken> Taken;
  // Another program may hold the next port, so up to 20 pairs are tried. Port 65535 has no next
  // one and leaves Taken empty. The listener that succeeds stays open to the end of the test, for
  // both agents.
  for (int Attempt = 0; Attempt < 20 && !(Taken && Taken->Held); ++Attempt) {
    Port = FreeTcpUdpPort();
    Taken = Port < 65535 ? std::make_unique<TWebPortTaken>(Port + 1) : nullptr;
  }
  ASSERT_TRUE(Taken && Taken->Held);
  {
    TAgentOptions Options;
    // The command port is fixed here because the default port of the page follows from it: it must
    // land on the taken one.
    Options.Port = Port;
    Options.ExtraToml = "[web]\n"; // no listen: the default, the command port + 1
    TAgentProcess Agent(Options);
    Agent.Start();
    // The command port must still answer although the page could not be opened.
    TCurlClient Console(Agent.Port());
    EXPECT_EQ(Console.Post(CommandRequest(XmlSessionSetup), LoginUserName, "").Status, 200);
    EXPECT_TRUE(WaitUntil([&] {
      TSQLiteReader Db(Agent.DatabasePath());
      return Db.Value("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE 'No web page: Could not "
                      "bind HTTP port " +
                      std::to_string(Port + 1) + "%'") == "1";
    }));
    EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
  }
  TAgentOptions Options;
  // The same taken port, this time named in the configuration: now the start itself must fail,
  // with an error that gives the port and the setting to change.
  Options.ExtraToml = "[web]\nlisten = \"127.0.0.1:" + std::to_string(Port + 1) + "\"\n";
  TAgentProcess Agent(Options);
  const std::string Error = ErrorOf([&] { Agent.Start(); });
  EXPECT_NE(Error.find("Could not bind HTTP port " + std::to_string(Port + 1)), std::string::npos)
      << Error;
  EXPECT_NE(Error.find("[web] listen chooses another"), std::string::npos) << Error;
}
