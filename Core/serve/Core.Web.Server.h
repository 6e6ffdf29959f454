#pragma once

// The agent's own page for browsers, on a listener of its own ([web] listen):
// a login form with the console's password, then the status page of a day, a
// week or a month, a button that starts a speed test and one that logs out. It
// has the command port's limits (request time-out, head limit, connection
// counts) and waits in the command port's login back-off. Every answer forbids
// what the page does not need (Content-Security-Policy, no sniffing, no
// referrer); pages of a login are never cached. A POST must come from the page
// itself: its Origin and Sec-Fetch-Site, where the browser sends them, name this
// listener, and every POST besides the login carries the session's token.
//
//   GET  /            status page when logged in, else the login form
//                     (?period=day|week|month)
//   GET  /style.css   the page's style sheet
//   POST /login       form field password: 303 to / with the session cookie
//   POST /logout      form field csrf: 303 to /, the session ends
//   POST /run-test    form field csrf: starts a speed test, 303 to /
//
// Other paths get 404, other methods 405.

#include "Core.Command.Parts.h"
#include "Core.Http.Server.h"
#include "Core.Web.Session.h"

#include <atomic>
#include <memory>
#include <string>

struct TAgentConfig;

struct TWebServerOptions {
  // Off: the agent serves no page.
  bool Enabled = false;
  // A numeric address; empty: where the command server listens (127.0.0.1 when
  // LocalOnly, else every address).
  std::string BindAddress;
  bool LocalOnly = false;
  // 0: a free port.
  int Port = 0;
  TServerLimits Limits;
  // PEM files of the certificate and the key; empty: plain HTTP.
  std::string TlsCert, TlsKey;

  // [web] listen, tls_cert and tls_key; without listen, the command server's
  // address with its port + 1; without a pair of its own, [network]'s.
  static TWebServerOptions FromConfig(const TAgentConfig &Config);
};

class TWebServer : public THttpServer {
public:
  static constexpr const char *SessionCookie = "vtr_session";
  static constexpr const char *ContentSecurityPolicy =
      "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
      "frame-ancestors 'none'; base-uri 'none'";
  static constexpr const char *NoRemoteLoginText =
      "No login from other computers while the agent has no password: set one in the console "
      "on this computer.";
  static constexpr const char *WrongPasswordText = "Wrong password.";

  TWebServer(const TCommandParts &Parts, const TWebServerOptions &Options,
             std::unique_ptr<TWebSessions> Sessions = std::make_unique<TWebSessions>());
  ~TWebServer() override;

  TWebSessions &Sessions() { return *FSessions; }
  // Seconds since start-up, as the command server has them (the next scheduled test
  // counts from it).
  void SetTickCount(int Value) { FTickCount.store(Value); }
  int TickCount() const { return FTickCount.load(); }

protected:
  void DoGet(THttpRequest &Request, THttpResponse &Response) override;
  void DoPost(THttpRequest &Request, THttpResponse &Response) override;
  // While no password is set, only browsers on this machine may log in.
  void CheckRemoteAccess(const std::string &RemoteIP) override;
  void ReportLoginFailures(const std::string &RemoteIP, int Count) override;

private:
  // The live session of the request's cookie; none when absent or expired.
  std::optional<TWebSession> SessionOf(const THttpRequest &Request);
  void Login(THttpRequest &Request, THttpResponse &Response);
  void Logout(THttpRequest &Request, THttpResponse &Response);
  void RunTest(THttpRequest &Request, THttpResponse &Response);
  // The session of a POST that changes something: the cookie's, whose token the
  // form must carry (raises 403 otherwise); none when the cookie names no live one.
  std::optional<TWebSession> CheckedSession(const THttpRequest &Request);
  void SetSessionCookie(THttpResponse &Response, const std::string &Value, long MaxAge,
                        bool Secure) const;

  const TCommandParts FParts;
  std::unique_ptr<TWebSessions> FSessions;
  TReportGate FRemoteRefusals;
  std::atomic<int> FTickCount{0};
};

// Whether a POST comes from a page of this listener: Sec-Fetch-Site, when sent,
// is "same-origin", and Origin, when sent, is the scheme and Host of the request.
// A request with neither (a program rather than a browser) passes.
bool SameOriginRequest(const THttpRequest &Request);
