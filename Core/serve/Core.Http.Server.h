#pragma once

// The agent's door to the network: an HTTP listener that passes logged-in
// requests to virtual operations, and a UDP listener on the same port number
// that answers discovery datagrams with the computer name.

#include "Common.HttpComm.h"
#include "Core.Discovery.h"
#include "Core.Http.Admission.h"
#include "Core.Http.Guard.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
} // namespace httplib

typedef struct ssl_ctx_st SSL_CTX;

class THttpAdmission;
class TWorkers;

struct THttpRequest {
  std::string URI;
  std::string Document;
  std::string RemoteIP;
  // The Accept header (empty when absent).
  std::string Accept;
  // Credentials that passed the login check; empty when none was required.
  std::string UserName;
  std::string Password;
  // Body of a POST request (empty for other methods).
  std::string PostStream;
  // Decoded parameters of the query string and of a form-encoded body.
  std::multimap<std::string, std::string> Params;
  // Headers a browser's page needs (empty when absent): Host, Origin,
  // Sec-Fetch-Site, Cookie and Content-Type.
  std::string Host, Origin, FetchSite, Cookie, ContentType;
  // Whether the request came over TLS.
  bool Secure = false;
};

struct THttpResponse {
  int Status = 200;
  // Empty: the server's default "text/html; charset=utf-8".
  std::string ContentType;
  std::string ContentStream;
  // Further header lines of the answer (Location, Set-Cookie, ...).
  std::multimap<std::string, std::string> Headers;
};

class THttpServer : public TCommonHttpComm, private THttpLoginChecks {
public:
  static constexpr const char *DefaultContentType = HtmlContentType;
  static constexpr const char *LoginRealm = "Login required";
  // See THttpAdmission::FramingRefusal.
  static int FramingRefusal(const httplib::Request &Req);
  // Larger bodies are refused with 413 before a byte of them is read (the
  // default of TServerLimits).
  static constexpr size_t MaxBodySize = 1024 * 1024;

  THttpServer();
  // Stops both listeners and waits for every connection thread.
  ~THttpServer() override;

  void SetKeepAlive(bool Value);
  // Port for HTTP and UDP; 0 binds a free port (see Port()). Binds to 127.0.0.1
  // only when LocalOnly is set, else to every IPv4 and IPv6 address.
  void SetPort(int Port);
  void SetLocalOnly(bool Value) { FLocalOnly = Value; }
  // A numeric address to bind instead (LocalOnly then has no effect).
  void SetBindAddress(const std::string &Value) { FBindAddress = Value; }
  // Whether the UDP listener answers discovery datagrams on the same port (on).
  void SetDiscovery(bool Value) { FDiscovery = Value; }
  void SetLoginAnswer(const TLoginAnswer &Value) { FLoginAnswer = Value; }
  // SO_REUSEPORT on the listener (off): the sockets of a listener that had it keep
  // its port from one without it while they linger in TIME_WAIT, and the other
  // way round.
  void SetReusePort(bool Value) { FReusePort = Value; }
  // Named in the messages of a TLS set-up failure ("for metrics"); empty: none.
  void SetPurpose(const std::string &Value) { FPurpose = Value; }
  void SetMethods(THttpMethods Value) { FMethods = Value; }
  void SetLoginMethods(THttpMethods Value) { FLoginMethods = Value; }
  // Time budgets, connection counts and the login back-off; set before Start.
  void SetLimits(const TServerLimits &Value) { FLimits = Value; }
  const TServerLimits &Limits() const { return FLimits; }
  // How long an idle keep-alive connection is kept, and how long a request (and an
  // answer) may take to cross.
  void SetTimeouts(int KeepAliveSeconds, std::chrono::milliseconds Read);
  void SetMaxConnections(int Value) { FLimits.Connections = Value; }
  // PEM files of the certificate (with its chain) and the private key: the HTTP
  // listener then speaks HTTPS only. Empty: plain HTTP.
  void SetTls(const std::string &CertFile, const std::string &KeyFile);
  bool Tls() const { return !FTlsCert.empty(); }
  // Header lines sent with every answer, refusals included; set before Start.
  void SetAnswerHeaders(std::multimap<std::string, std::string> Value) {
    FAnswerHeaders = std::move(Value);
  }
  // Logins on this listener wait in the back-off of Other's (which must have
  // started and must outlive this one), so that guesses spread over two ports get
  // no more turns than on one. Set before Start.
  void ShareLoginThrottle(const THttpServer &Other) { FThrottle = Other.FThrottle; }

  // Binds and activates the HTTP listener, then the UDP listener. Throws
  // std::runtime_error when a port cannot be bound.
  void Start();
  void Stop();
  // The bound port after Start.
  int Port() const { return FPort; }
  // Connections being served right now.
  int ActiveConnections() const;
  // The wait Address's next login attempt would get now.
  std::chrono::milliseconds LoginDelay(const std::string &Address);

  [[noreturn]] static void RaiseHttpError(int StatusCode, const std::string &Message) {
    throw ECoreHttpException(StatusCode, Message);
  }

protected:
  // Each runs on the thread of the request's connection; the base refuses.
  virtual void DoPost(THttpRequest &Request, THttpResponse &Response);
  virtual void DoGet(THttpRequest &Request, THttpResponse &Response);
  // The login checks of THttpLoginChecks; the base refuses every login, lets every
  // address try and reports nothing.
  bool CheckPostLogin(const std::string &UserName, const std::string &Password) override;
  bool CheckGetLogin(const std::string &UserName, const std::string &Password) override;
  // Before any password is checked: may refuse the address with RaiseHttpError.
  void CheckRemoteAccess(const std::string &RemoteIP) override;
  // A login given in the request's body rather than its head (a form's password),
  // checked as a header's is: CheckRemoteAccess, the address's turn in the
  // back-off, then Check; a refusal counts as a failed login and raises 403.
  void CheckBodyLogin(const std::function<bool()> &Check);
  // Failed logins of one address, at most once per LoginLogInterval; Count is how
  // many failed since the last report, this one included.
  void ReportLoginFailures(const std::string &RemoteIP, int Count) override;

private:
  void HandleRequest(const httplib::Request &Req, httplib::Response &Res,
                     const httplib::ContentReader *Reader);
  void ServeRequest(const httplib::Request &Req, std::string Body, httplib::Response &Res);
  void ConfigureListener();
  void SetRefusalHandlers(httplib::Server &Listener);
  void SetRoutes(httplib::Server &Listener);

  std::unique_ptr<httplib::Server> FHttpServer;
  std::unique_ptr<TDiscoveryListener> FUdpServer;
  std::thread FListenThread;
  THttpMethods FMethods = 0;
  THttpMethods FLoginMethods = 0;
  bool FKeepAlive = false;
  bool FLocalOnly = false;
  bool FDiscovery = true;
  bool FReusePort = false;
  std::string FBindAddress;
  std::string FPurpose;
  TLoginAnswer FLoginAnswer;
  int FPort = DefaultProtocolPort;
  TServerLimits FLimits;
  std::string FTlsCert, FTlsKey;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> FTlsContext;
  std::unique_ptr<TAddressCounter> FAddresses;
  std::shared_ptr<TLoginThrottle> FThrottle;
  bool FOwnsThrottle = false;
  std::multimap<std::string, std::string> FAnswerHeaders;
  std::shared_ptr<TWorkers> FWorkers;
  std::unique_ptr<THttpAdmission> FAdmission;
  std::atomic<int> FListenSocket{-1};
};
