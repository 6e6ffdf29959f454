#pragma once

// The Prometheus endpoint: GET /metrics on its own address and port
// ([metrics] listen), answered from AgentMetrics() in the Prometheus or the
// OpenMetrics text format as the scraper's Accept header asks, optionally behind
// Basic authentication with the password of [metrics] password_file (any user name)
// and over HTTPS with the pair of [metrics] tls_cert and tls_key. It is served by
// a THttpServer of its own with the command port's limits: the request time-out,
// the head limit, the connection counts and the login back-off.

#include "Core.Http.Guard.h"

#include <memory>
#include <stdexcept>
#include <string>

struct TMetricsOptions {
  std::string Listen;       // "ADDR:PORT"
  std::string PasswordFile; // empty: no password
  std::string TlsCert;      // PEM chain and key; empty: plain HTTP
  std::string TlsKey;
  TServerLimits Limits; // those of the command port
};

class TMetricsHttpServer;

class TMetricsServer {
public:
  // Binds at once; a bad address, a port in use, a password file that cannot be read
  // or that others may read, or a certificate or key that cannot be used throws
  // std::runtime_error.
  explicit TMetricsServer(const TMetricsOptions &Options);
  // Stops listening and waits for the scrapes in progress.
  ~TMetricsServer();
  TMetricsServer(const TMetricsServer &) = delete;
  TMetricsServer &operator=(const TMetricsServer &) = delete;

  int Port() const { return FPort; }

private:
  std::unique_ptr<TMetricsHttpServer> FServer;
  int FPort = 0;
};
