#pragma once

// The Prometheus endpoint: GET /metrics on its own address and port
// ([metrics] listen), answered from AgentMetrics(), optionally behind Basic
// authentication with the password of [metrics] password_file (any user name).

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

class TMetricsServer {
public:
  // Binds at once; a bad address, a port in use or a password file that cannot be
  // read or that others may read throws std::runtime_error.
  TMetricsServer(const std::string &Listen, const std::string &PasswordFile);
  // Stops listening and waits for the scrapes in progress.
  ~TMetricsServer();
  TMetricsServer(const TMetricsServer &) = delete;
  TMetricsServer &operator=(const TMetricsServer &) = delete;

  int Port() const { return FPort; }

private:
  std::unique_ptr<httplib::Server> FServer;
  std::string FPassword;
  bool FPasswordRequired = false;
  int FPort = 0;
  std::thread FThread;
};
