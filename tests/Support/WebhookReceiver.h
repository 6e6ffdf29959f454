#pragma once

// A web receiver on a free 127.0.0.1 port (plain HTTP, or HTTPS with a certificate
// and key) that keeps every POST it gets and answers with the status that Status
// returns for the request's number (0, 1, ...); 200 by default.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

class TWebhookReceiver {
public:
  struct TRequest {
    std::string Path; // with the query
    std::string ContentType;
    std::string Body;
  };
  using TStatus = std::function<int(int Number)>;

  explicit TWebhookReceiver(TStatus Status = {}, const std::string &CertFile = std::string(),
                            const std::string &KeyFile = std::string());
  ~TWebhookReceiver();
  TWebhookReceiver(const TWebhookReceiver &) = delete;
  TWebhookReceiver &operator=(const TWebhookReceiver &) = delete;

  // "http://127.0.0.1:PORT" (or https).
  std::string BaseUrl() const;
  std::vector<TRequest> Requests();
  // Waits until at least Count requests came in; false after Timeout.
  bool WaitFor(size_t Count, std::chrono::milliseconds Timeout = std::chrono::seconds(5));

private:
  std::unique_ptr<httplib::Server> FServer;
  bool FTls = false;
  TStatus FStatus;
  int FPort = 0;
  std::mutex FLock;
  std::vector<TRequest> FRequests;
  std::thread FThread;
};

// A receiver that takes connections on a free 127.0.0.1 port and never answers:
// each post to it runs into its time-out.
class TSilentReceiver {
public:
  TSilentReceiver();
  ~TSilentReceiver();
  TSilentReceiver(const TSilentReceiver &) = delete;
  TSilentReceiver &operator=(const TSilentReceiver &) = delete;

  // "http://127.0.0.1:PORT".
  std::string BaseUrl() const;
  int Connections();
  // Waits until at least Count connections came in; false after Timeout.
  bool WaitFor(int Count, std::chrono::milliseconds Timeout = std::chrono::seconds(5));

private:
  void Accept();

  int FListen = -1;
  int FStop[2] = {-1, -1};
  int FPort = 0;
  std::mutex FLock;
  std::vector<int> FAccepted;
  std::thread FThread;
};
