#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// A stand-in speed-test server on a free 127.0.0.1 port that answers each request
// with whatever Answer returns for its request line ("GET /__down?... HTTP/1.1"),
// written as it is, then closes the connection. An upload's body is not read. For
// faults a real server does not make on demand: error
// statuses, bodies shorter than announced.
class TCannedHttpServer {
public:
  using TAnswer = std::function<std::string(const std::string &RequestLine)>;

  explicit TCannedHttpServer(TAnswer Answer);
  ~TCannedHttpServer();
  TCannedHttpServer(const TCannedHttpServer &) = delete;
  TCannedHttpServer &operator=(const TCannedHttpServer &) = delete;

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort); }

  // A complete answer: status line, Content-Length and extra header lines, Body.
  static std::string Response(int Status, const std::string &Body,
                              const std::string &Headers = std::string());

private:
  void Serve();
  void Answer(int Connection);

  TAnswer FAnswer;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};
