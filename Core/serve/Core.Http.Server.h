#pragma once

// The agent's door to the network: an HTTP listener that passes logged-in
// requests to virtual operations, and a UDP listener on the same port number
// that answers discovery datagrams with the computer name.

#include "Common.HttpComm.h"
#include "Core.Http.Guard.h"

#include <atomic>
#include <chrono>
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

// The base64 text of an "Authorization: Basic" header (RFC 7617) split into user
// name and password; false when the text is not base64.
bool DecodeBasicCredentials(const std::string &Encoded, std::string &User, std::string &Password);

// The text of OpenSSL's oldest queued error, for a message that says why TLS set-up
// failed; "unknown error" when none is queued.
std::string OpenSslError();

class TDiscoveryListener;
class TConnectionThreads;
class TWorkers;

// A failure that becomes the HTTP status of the answer.
class ECoreHttpException : public std::runtime_error {
public:
  ECoreHttpException(int StatusCode, const std::string &Message)
      : std::runtime_error(Message), FStatusCode(StatusCode) {}
  int StatusCode() const { return FStatusCode; }

private:
  int FStatusCode;
};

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
};

struct THttpResponse {
  // Empty: the server's default "text/html; charset=utf-8".
  std::string ContentType;
  std::string ContentStream;
};

enum THttpMethod { hmGet = 1, hmPost = 2 };

// How a request without credentials, and one whose credentials are refused, is
// answered. The defaults are the command port's: 401 with the realm and the status
// page, and 403 for refused credentials.
struct TLoginAnswer {
  int RefusedStatus = 403;
  std::string Realm = "Login required";
  // Body of the 401 answer; empty: the status page (text/html).
  std::string Body;
  std::string ContentType;
};
// A set of THttpMethod bits.
using THttpMethods = unsigned;

class THttpServer : public TCommonHttpComm {
public:
  static constexpr const char *DefaultContentType = "text/html; charset=utf-8";
  static constexpr const char *LoginRealm = "Login required";
  // A Content-Length that is not one decimal number, two of them, a
  // Transfer-Encoding beside it, or credentials in the query string (they would end
  // up in logs): 400. A Transfer-Encoding other than "chunked": 501. Decided from
  // the head, before anything else. 0: none of these.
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

  [[noreturn]] static void RaiseHttpError(int StatusCode, const std::string &Message);

protected:
  // Each runs on the thread of the request's connection; the base refuses.
  virtual void DoPost(THttpRequest &Request, THttpResponse &Response);
  virtual void DoGet(THttpRequest &Request, THttpResponse &Response);
  virtual bool CheckPostLogin(const std::string &UserName, const std::string &Password);
  virtual bool CheckGetLogin(const std::string &UserName, const std::string &Password);
  // Before any password is checked: may refuse the address with RaiseHttpError.
  virtual void CheckRemoteAccess(const std::string &RemoteIP);
  // Failed logins of one address, at most once per LoginLogInterval; Count is how
  // many failed since the last report, this one included.
  virtual void ReportLoginFailures(const std::string &RemoteIP, int Count);

private:
  // Decides method, size and login from the request's head alone; false when Res
  // holds the refusal.
  bool Admit(const httplib::Request &Req, httplib::Response &Res);
  void AdmitOrRaise(const httplib::Request &Req);
  void FillRefusal(httplib::Response &Res, const ECoreHttpException &E) const;
  void CheckLogin(const httplib::Request &Req, THttpMethod Method);
  void HandleRequest(const httplib::Request &Req, httplib::Response &Res,
                     const httplib::ContentReader *Reader);
  void ServeRequest(const httplib::Request &Req, std::string Body, httplib::Response &Res);
  void ConfigureListener();
  void CreateTlsContext();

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
  std::unique_ptr<TLoginThrottle> FThrottle;
  TReportGate FFailureReports;
  std::shared_ptr<TWorkers> FWorkers;
  std::atomic<int> FListenSocket{-1};
};

// The answer to a discovery datagram, or empty when it gets none.
std::string DiscoveryAnswer(const std::string &Datagram);
