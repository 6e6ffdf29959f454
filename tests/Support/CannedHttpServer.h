#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A stand-in speed-test server on a free 127.0.0.1 port that answers each request
// with whatever Answer returns for its request line ("GET /__down?... HTTP/1.1"),
// written as it is, then closes the connection. An upload's body (Content-Length) is
// read and dropped before the answer; "100 Continue" is never sent. For faults a real
// server does not make on demand: error statuses, bodies shorter than announced, no
// answer to "Expect: 100-continue".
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
  // What the server does with "Expect: 100-continue": wait for the body without
  // answering it, or refuse it with 417 like a strict proxy (the body is not read).
  enum class TExpect { Ignore, Refuse };

  // One request as it arrived (not in streaming mode): its header block and how many
  // body bytes came.
  struct TRequest {
    std::string Headers;
    size_t BodyBytes = 0;
  };

  explicit TCannedHttpServer(TAnswer Answer, TExpect Expect = TExpect::Ignore);
  explicit TCannedHttpServer(TStreaming Streaming);
  ~TCannedHttpServer();
  TCannedHttpServer(const TCannedHttpServer &) = delete;
  TCannedHttpServer &operator=(const TCannedHttpServer &) = delete;

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
  // True when the server thread should end what it is writing.
  bool Stopping() const { return FStop; }
  std::vector<TRequest> Requests() const;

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
  TExpect FExpect = TExpect::Ignore;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  mutable std::mutex FRequestsLock;
  std::vector<TRequest> FRequests;
  std::thread FThread;
};
