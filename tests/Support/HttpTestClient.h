#pragma once

// Clients for tests of the agent's HTTP command server: libcurl for what a
// console does, raw sockets where the exact bytes matter.

#include "Common.Streaming.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

struct THttpAnswer {
  int Status = 0;
  std::string StatusLine;                     // "HTTP/1.1 200 OK"
  std::map<std::string, std::string> Headers; // lower-case names
  std::string Body;
  // Header of that name, or "" (name in lower case).
  std::string Header(const std::string &Name) const;
};

// One libcurl easy handle: keeps its connection open between requests.
class TCurlClient {
public:
  explicit TCurlClient(int Port, std::string Host = "127.0.0.1");
  ~TCurlClient();
  TCurlClient(const TCurlClient &) = delete;
  TCurlClient &operator=(const TCurlClient &) = delete;

  // POST Body to "/" + Query; User empty sends no Authorization header.
  THttpAnswer Post(const std::string &Body, const std::string &User = std::string(),
                   const std::string &Password = std::string(),
                   const std::string &Query = std::string());
  // Connections opened by the last request (0 when the open one was reused).
  long NewConnections() const;

private:
  void *FCurl;
  std::string FBaseUrl;
};

// A command request document: the command and string-valued names.
std::string CommandRequest(TXMLCommand Command,
                           const std::vector<std::pair<std::string, std::string>> &Values = {});

// A plain TCP connection to 127.0.0.1 (or Host) for byte-exact exchanges, from
// the IPv4 address Source when one is given.
class TRawConnection {
public:
  explicit TRawConnection(int Port, const std::string &Host = "127.0.0.1",
                          const std::string &Source = std::string());
  bool Connected() const { return FFd >= 0; }
  ~TRawConnection();
  TRawConnection(const TRawConnection &) = delete;
  TRawConnection &operator=(const TRawConnection &) = delete;

  void Send(const std::string &Bytes);
  // Reads one answer (status line, headers, Content-Length body); a HEAD answer
  // has no body. Status 0 when the server closed the connection first or the
  // time-out passed.
  THttpAnswer ReadAnswer(bool Head = false,
                         std::chrono::milliseconds Timeout = std::chrono::seconds(5));
  // True when the server closed the connection within Timeout.
  bool WaitClosed(std::chrono::milliseconds Timeout);

private:
  bool Fill(std::chrono::steady_clock::time_point Deadline);
  int FFd = -1;
  std::string FBuffer;
};

// The Authorization header value for basic authentication.
std::string BasicAuthorization(const std::string &User, const std::string &Password);
