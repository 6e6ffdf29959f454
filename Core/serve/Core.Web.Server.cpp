/*
 * Serves the status page to browsers and guards it with a login. A GET of the root shows the login
 * form or, with a live session, the status page; a POST passes the path and origin checks before
 * it reaches its handler. Login creates a session and sets its cookie, and the other handlers find
 * the session through that cookie and check its token. Handlers that succeed answer with a
 * redirect, so the result is seen in the GET that follows, and a notice for it travels in the
 * session.
 */
#include "Core.Web.Server.h"

#include "Common.Types.h"
#include "Core.Config.h"
#include "Core.Http.Connection.h"
#include "Core.Logger.h"
#include "Core.Settings.h"
#include "Core.Speed.h"
#include "Core.Web.Page.h"

#include <strings.h>

namespace {

constexpr const char *NoStore = "no-store";

// A missing parameter and an empty one look the same to callers.
std::string Param(const THttpRequest &Request, const std::string &Name) {
  auto Found = Request.Params.find(Name);
  return Found == Request.Params.end() ? std::string() : Found->second;
}

// 303 makes the browser fetch Location with GET, so reloading the page afterwards does not send
// the form again.
void Redirect(THttpResponse &Response, const std::string &Location) {
  Response.Status = 303;
  Response.Headers.emplace("Location", Location);
  Response.Headers.emplace("Cache-Control", NoStore);
  Response.ContentStream.clear();
}

void Page(THttpResponse &Response, int Status, std::string Html) {
  Response.Status = Status;
  Response.ContentStream = std::move(Html);
  Response.Headers.emplace("Cache-Control", NoStore);
}

std::multimap<std::string, std::string> AnswerHeaders() {
  return {{"Content-Security-Policy", TWebServer::ContentSecurityPolicy},
          {"X-Content-Type-Options", "nosniff"},
          // Not "no-referrer": with it, browsers send "Origin: null" on the page's own
          // forms, which the same-origin check must refuse.
          {"Referrer-Policy", "same-origin"},
          {"X-Frame-Options", "DENY"}};
}

} // namespace

TWebServerOptions TWebServerOptions::FromConfig(const TAgentConfig &Config) {
  TWebServerOptions Options;
  Options.Limits = TServerLimits::FromConfig(Config);
  Options.LocalOnly = Config.LocalOnly;
  // Certificate and key are taken as a pair, decided by the certificate alone; mixing one from
  // [web] with one from [network] would not match.
  const bool OwnPair = !Config.WebTlsCert.empty();
  Options.TlsCert = OwnPair ? Config.WebTlsCert : Config.TlsCert;
  Options.TlsKey = OwnPair ? Config.WebTlsKey : Config.TlsKey;
  // Three cases: no listen setting puts the page on the command port plus one (8080 gives 8081,
  // while 0 stays 0 for a free port), an empty one switches it off, and any other must parse as an
  // address or start-up gets an exception.
  if (!Config.WebListen) {
    Options.Enabled = true;
    Options.Port = Config.Port != 0 ? Config.Port + 1 : 0;
    return Options;
  }
  Options.Enabled = !Config.WebListen->empty();
  if (Options.Enabled && !SplitListenAddress(*Config.WebListen, Options.BindAddress, Options.Port))
    throw std::runtime_error("Not a web address: " + *Config.WebListen);
  return Options;
}

bool SameOriginRequest(const THttpRequest &Request) {
  if (!Request.FetchSite.empty() && Request.FetchSite != "same-origin")
    return false;
  if (Request.Origin.empty())
    return true;
  const std::string Own = (Request.Secure ? "https://" : "http://") + Request.Host;
  return !Request.Host.empty() && strcasecmp(Request.Origin.c_str(), Own.c_str()) == 0;
}

TWebServer::TWebServer(const TCommandParts &Parts, const TWebServerOptions &Options,
                       std::unique_ptr<TWebSessions> Sessions)
    : FParts(Parts), FSessions(std::move(Sessions)) {
  SetKeepAlive(true);
  SetDiscovery(false);
  SetPurpose("the web page");
  SetMethods(hmGet | hmPost);
  SetLoginMethods(0);
  SetLocalOnly(Options.LocalOnly);
  SetBindAddress(Options.BindAddress);
  SetPort(Options.Port);
  SetLimits(Options.Limits);
  SetTls(Options.TlsCert, Options.TlsKey);
  SetAnswerHeaders(AnswerHeaders());
}

// Stops here and not in the base class, because by then this class's members and overrides, which
// requests use, would be gone.
TWebServer::~TWebServer() {
  Stop();
}

// Lets loopback addresses through, and everyone once a password exists. The log line is limited by
// interval, the refusal is not. Login recognises this case by the exception's text, so it must
// stay NoRemoteLoginText.
void TWebServer::CheckRemoteAccess(const std::string &RemoteIP) {
  if (IsLoopbackAddress(RemoteIP) || FParts.Settings.HasPassword())
    return;
  int Held = 0;
  if (FRemoteRefusals.Pass(RemoteIP, Limits().RemoteRefusalLogInterval, Held))
    Logger->LogWarning("Set a console password: web logins from other computers are refused "
                       "until one is set (login from %s)",
                       RemoteIP.c_str());
  RaiseHttpError(403, NoRemoteLoginText);
}

void TWebServer::ReportLoginFailures(const std::string &RemoteIP, int Count) {
  Logger->LogWarning("Failed web login from %s (%d since the last report)", RemoteIP.c_str(),
                     Count);
}

std::optional<TWebSession> TWebServer::SessionOf(const THttpRequest &Request) {
  const std::string Id = CookieValue(Request.Cookie, SessionCookie);
  return Id.empty() ? std::nullopt : FSessions->Find(Id);
}

// An empty Value with a MaxAge of 0 makes the browser delete the cookie, which is how Logout uses
// it. Secure is added only for TLS requests, since over plain HTTP the browser would not send the
// cookie back.
void TWebServer::SetSessionCookie(THttpResponse &Response, const std::string &Value, long MaxAge,
                                  bool Secure) const {
  Response.Headers.emplace("Set-Cookie",
                           Format("%s=%s; Path=/; Max-Age=%ld; HttpOnly; SameSite=Strict%s",
                                  SessionCookie, Value.c_str(), MaxAge, Secure ? "; Secure" : ""));
}

// The style sheet and the icon are answered before the session is looked up, because the login
// form needs them too.
void TWebServer::DoGet(THttpRequest &Request, THttpResponse &Response) {
  if (Request.Document == "/style.css") {
    Response.ContentType = "text/css; charset=utf-8";
    Response.ContentStream = WebStyleSheet();
    Response.Headers.emplace("Cache-Control", "max-age=300");
    return;
  }
  if (Request.Document == "/favicon.ico") {
    // Browsers ask for it on every page: no icon, and no failed load in their console.
    Response.Status = 204;
    Response.Headers.emplace("Cache-Control", "max-age=86400");
    return;
  }
  if (Request.Document != "/")
    RaiseHttpError(404, HttpStatusPage(404));
  std::optional<TWebSession> Session = SessionOf(Request);
  if (!Session)
    return Page(Response, 200, RenderLoginPage(""));
  TWebPageRequest PageRequest;
  PageRequest.Period = WebPeriodFromKey(Param(Request, "period"));
  PageRequest.CsrfToken = Session->CsrfToken;
  // Set by RunTest just before its redirect led here.
  PageRequest.Notice = FSessions->TakeNotice(Session->Id);
  PageRequest.TickCount = TickCount();
  Page(Response, 200, RenderStatusPage(FParts, PageRequest));
}

void TWebServer::DoPost(THttpRequest &Request, THttpResponse &Response) {
  // A form's fields come from its body only: a password or token in the address
  // would end up in histories and logs.
  Request.Params.clear();
  // Compares the start only, so that a charset after the type is accepted. A body of another type
  // leaves the parameters empty, and then password and token checks see empty strings.
  if (Request.ContentType.rfind("application/x-www-form-urlencoded", 0) == 0) {
    httplib::Params Form;
    httplib::detail::parse_query_text(Request.PostStream, Form);
    Request.Params.insert(Form.begin(), Form.end());
  }
  if (Request.Document != "/login" && Request.Document != "/logout" &&
      Request.Document != "/run-test")
    RaiseHttpError(404, HttpStatusPage(404));
  // Covers the login as well, which has no session yet and so no token to check.
  if (!SameOriginRequest(Request))
    RaiseHttpError(403, HttpStatusPage(403));
  if (Request.Document == "/login")
    return Login(Request, Response);
  if (Request.Document == "/logout")
    return Logout(Request, Response);
  RunTest(Request, Response);
}

void TWebServer::Login(THttpRequest &Request, THttpResponse &Response) {
  const std::string Password = Param(Request, "password");
  try {
    // CheckPassword takes the Settings lock itself.
    CheckBodyLogin([&] { return FParts.Settings.CheckPassword(Password); });
  } catch (const ECoreHttpException &E) {
    // The text tells the two refusals apart; any exception other than the missing password is
    // shown as a wrong one.
    const bool NoPassword = std::string(E.what()) == NoRemoteLoginText;
    return Page(Response, 403, RenderLoginPage(NoPassword ? NoRemoteLoginText : WrongPasswordText));
  }
  // A fresh id at every login: an id planted before it is worth nothing.
  if (std::optional<TWebSession> Old = SessionOf(Request))
    FSessions->Remove(Old->Id);
  const TWebSession Session = FSessions->Create();
  // The cookie gets the same lifetime as the sessions.
  SetSessionCookie(Response, Session.Id, static_cast<long>(FSessions->Lifetime().count()),
                   Request.Secure);
  Redirect(Response, "/");
}

// Three outcomes: the session when its token matches, none when the cookie names no live session,
// and a 403 when there is a session but the form's token is wrong or missing.
std::optional<TWebSession> TWebServer::CheckedSession(const THttpRequest &Request) {
  std::optional<TWebSession> Session = SessionOf(Request);
  if (Session && !FSessions->CheckToken(Session->Id, Param(Request, "csrf")))
    RaiseHttpError(403, HttpStatusPage(403));
  return Session;
}

// The cookie is cleared and the browser redirected even if the session had already ended.
void TWebServer::Logout(THttpRequest &Request, THttpResponse &Response) {
  if (std::optional<TWebSession> Session = CheckedSession(Request))
    FSessions->Remove(Session->Id);
  SetSessionCookie(Response, "", 0, Request.Secure);
  Redirect(Response, "/");
}

void TWebServer::RunTest(THttpRequest &Request, THttpResponse &Response) {
  const std::optional<TWebSession> Session = CheckedSession(Request);
  // A session that ended meanwhile: the login form, and no test.
  if (!Session)
    return Redirect(Response, "/");
  bool Started = false;
  {
    // The speed test is created and freed under the Settings lock.
    TLockGuard<TSettings> Guard(FParts.Settings);
    // The pointer may only be used inside this block, while the lock is held. Null means there is
    // no speed test to run.
    if (TSpeedTest *SpeedTest = FParts.SpeedTest()) {
      SpeedTest->Run();
      Started = true;
    }
  }
  // Stored after the lock is released; the status page shows it once the redirect is followed.
  FSessions->SetNotice(Session->Id, Started ? "Speed test started."
                                            : "Speed tests are switched off in the settings.");
  Redirect(Response, "/");
}
