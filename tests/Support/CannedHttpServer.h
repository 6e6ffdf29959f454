#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

// A stand-in speed-test server on a free 127.0.0.1 port that answers each request
// with whatever Answer returns for its request line ("GET /__down?... HTTP/1.1"),
// written as it is, then closes the connection. An upload's body is not read. For
// faults a real server does not make on demand: error
// statuses, bodies shorter than announced.
//
// In streaming mode it stands in for an agent that misbehaves over time: the request is
// read whole (headers and the Content-Length body), and the answer is written piece by
// piece, so that it can trickle or run to more bytes than a test wants to hold.
class TCannedHttpServer {
public:
  using TAnswer = std::function<std::string(const std::string &RequestLine)>;
  // Sends bytes; false once the client has gone or the server is stopping.
  using TWrite = std::function<bool(std::string_view Bytes)>;
  // Request is the whole request, headers and body.
  using TStreamAnswer = std::function<void(const std::string &Request, const TWrite &Write)>;
  struct TStreaming {
    TStreamAnswer Answer;
  };

  explicit TCannedHttpServer(TAnswer Answer);
  explicit TCannedHttpServer(TStreaming Streaming);
  ~TCannedHttpServer();
  TCannedHttpServer(const TCannedHttpServer &) = delete;
  TCannedHttpServer &operator=(const TCannedHttpServer &) = delete;

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
  // True when the server thread should end what it is writing.
  bool Stopping() const { return FStop; }

  // A complete answer: status line, Content-Length and extra header lines, Body.
  static std::string Response(int Status, const std::string &Body,
                              const std::string &Headers = std::string());

private:
  void Listen();
  void Serve();
  void Answer(int Connection);
  void Stream(int Connection);

  TAnswer FAnswer;
  TStreamAnswer FStreamAnswer;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};
