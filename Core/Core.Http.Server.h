#pragma once

// The agent's door to the network: an HTTP listener that passes logged-in
// requests to virtual operations, and a UDP listener on the same port number
// that answers discovery datagrams with the computer name.

#include "Common.HttpComm.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

// The base64 text of an "Authorization: Basic" header (RFC 7617) split into user
// name and password; false when the text is not base64.
bool DecodeBasicCredentials(const std::string &Encoded, std::string &User, std::string &Password);

class TDiscoveryListener;
class TConnectionThreads;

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
// A set of THttpMethod bits.
using THttpMethods = unsigned;

class THttpServer : public TCommonHttpComm {
public:
  static constexpr const char *DefaultContentType = "text/html; charset=utf-8";
  static constexpr const char *LoginRealm = "Login required";
  // Larger bodies are refused with 413 before they reach a command.
  static constexpr size_t MaxBodySize = 16 * 1024 * 1024;
  // Connections served at once; further ones wait in the kernel's backlog until
  // one ends. Idle keep-alive connections end after KeepAliveTimeout.
  static constexpr int DefaultMaxConnections = 512;

  THttpServer();
  // Stops both listeners and waits for every connection thread.
  ~THttpServer() override;

  void SetKeepAlive(bool Value);
  // Port for HTTP and UDP; 0 binds a free port (see Port()). Binds to 127.0.0.1
  // only when LocalOnly is set, else to every IPv4 and IPv6 address.
  void SetPort(int Port);
  void SetLocalOnly(bool Value) { FLocalOnly = Value; }
  void SetMethods(THttpMethods Value) { FMethods = Value; }
  void SetLoginMethods(THttpMethods Value) { FLoginMethods = Value; }
  // How long an idle keep-alive connection and a stalled request are kept.
  void SetTimeouts(int KeepAliveSeconds, std::chrono::milliseconds Read);
  void SetMaxConnections(int Value) { FMaxConnections = Value; }

  // Binds and activates the HTTP listener, then the UDP listener. Throws
  // std::runtime_error when a port cannot be bound.
  void Start();
  void Stop();
  // The bound port after Start.
  int Port() const { return FPort; }
  // Connections being served right now.
  int ActiveConnections() const;

  [[noreturn]] static void RaiseHttpError(int StatusCode, const std::string &Message);

protected:
  // Each runs on the thread of the request's connection; the base refuses.
  virtual void DoPost(THttpRequest &Request, THttpResponse &Response);
  virtual void DoGet(THttpRequest &Request, THttpResponse &Response);
  virtual bool CheckPostLogin(const std::string &UserName, const std::string &Password);
  virtual bool CheckGetLogin(const std::string &UserName, const std::string &Password);

private:
  void HandleRequest(const httplib::Request &Req, httplib::Response &Res);
  void ServeRequest(const httplib::Request &Req, httplib::Response &Res);
  void ConfigureListener();

  std::unique_ptr<httplib::Server> FHttpServer;
  std::unique_ptr<TDiscoveryListener> FUdpServer;
  std::thread FListenThread;
  THttpMethods FMethods = 0;
  THttpMethods FLoginMethods = 0;
  bool FKeepAlive = false;
  bool FLocalOnly = false;
  int FPort = DefaultProtocolPort;
  int FKeepAliveTimeout = 5;
  std::chrono::milliseconds FReadTimeout{5000};
  int FMaxConnections = DefaultMaxConnections;
  std::shared_ptr<std::atomic<int>> FActive;
  std::atomic<int> FListenSocket{-1};
};

// The answer to a discovery datagram, or empty when it gets none.
std::string DiscoveryAnswer(const std::string &Datagram);
