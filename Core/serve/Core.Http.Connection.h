#pragma once

// One accepted connection of the HTTP listener, plain or TLS, read through a
// buffer with the time budgets of the server's limits; the status pages of its
// refusals; the server's TLS context.

#include "Core.Http.Guard.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// The text of OpenSSL's oldest queued error, for a message that says why TLS set-up
// failed; "unknown error" when none is queued.
std::string OpenSslError();

using TTlsContext = std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)>;
// A server context for the PEM files of the certificate (with its chain) and the
// private key, TLS 1.2 or newer; empty when CertFile is empty. Purpose is named in
// the messages of a failure ("metrics"; empty: none).
TTlsContext CreateServerTlsContext(const std::string &CertFile, const std::string &KeyFile,
                                   const std::string &Purpose);

// "<HTML><BODY><B>404 Not Found</B></BODY></HTML>": the body of a refusal.
std::string HttpStatusPage(int StatusCode);

// After a refused request the connection is closed; up to this much of what the
// client still sends is read and dropped first, so that the refusal reaches it
// instead of a reset.
inline constexpr size_t LingerBytes = 64 * 1024;
inline constexpr auto LingerTime = std::chrono::milliseconds(200);

// The library reads and writes the requests of the connection through it.
class TConnection : public httplib::Stream {
public:
  using TClock = std::chrono::steady_clock;

  // What the connection is doing; a full server makes room by closing the one
  // that has been receiving a request longest, else the one idle longest, never
  // one whose request is being served.
  enum TPhase { phIdle, phReceiving, phServing };

  TConnection(int Fd, const TServerLimits &Limits, TLoginThrottle &Throttle);
  ~TConnection() override;
  TConnection(const TConnection &) = delete;
  TConnection &operator=(const TConnection &) = delete;

  const std::string &RemoteAddress() const { return FRemote; }
  // Loopback, or logged in during the last hour when it connected: may use the
  // connections kept for such addresses.
  bool Trusted = false;

  void SetPhase(TPhase Value);
  TPhase Phase() const { return TPhase(FPhase.load()); }
  TClock::rep Since() const { return FSince.load(); }
  // Ends the connection from another thread: its reads and writes fail at once,
  // and a wait for its login turn ends.
  void Evict();
  std::atomic<bool> Evicted{false};

  // TLS handshake within the request time-out.
  bool Handshake(SSL_CTX *Context);
  // Waits up to the idle time-out for the next request; its first byte starts the
  // time it has to arrive whole.
  bool WaitForRequest();
  // Time the server itself spent (the login back-off) is not the client's.
  void ExtendDeadline(TClock::duration By) { FDeadline += By; }
  // Ends the connection; after a refusal, reads and drops a little of what the
  // client still sends, so that the answer is not lost to a reset.
  void Close();

  // Set by the handlers: the answer ends the connection (the body was not read).
  bool CloseAfter = false;
  // The request's login was decided before its body (Expect: 100-continue).
  bool Admitted = false;
  // The request reached a handler of the server (not a refusal of the library).
  bool Handled = false;
  std::string User, Password;
  // The request's head went over MaxHeadSize or MaxHeaderLines: reading failed.
  bool HeadTooLarge = false;
  // Some of an answer to the current request has been written.
  bool Written() const { return FWritten; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char *Data, size_t Size) override;
  ssize_t write(const char *Data, size_t Size) override;
  void get_remote_ip_and_port(std::string &Ip, int &Port) const override;
  void get_local_ip_and_port(std::string &Ip, int &Port) const override;
  socket_t socket() const override { return FFd; }

private:
  bool Buffered() const;
  // Counts the bytes and lines of the request's head as the library reads them;
  // false when they go over the limits.
  bool CountHead(const char *Data, size_t Count);
  bool WaitFor(short Events, TClock::time_point Deadline) const;
  // After an SSL call returned Result: waits for what it needs; false on failure.
  bool WaitForSsl(int Result, TClock::time_point Deadline) const;
  // Reads what has arrived into the buffer: its size, 0 at the end, -1 when the
  // request's time or size is used up or the connection failed.
  ssize_t Fill();

  int FFd;
  std::atomic<int> FPhase{phReceiving};
  std::atomic<TClock::rep> FSince{0};
  SSL *FSsl = nullptr;
  const TServerLimits &FLimits;
  TLoginThrottle &FThrottle;
  std::string FRemote, FLocal;
  int FRemotePort = 0, FLocalPort = 0;
  char FBuffer[16384];
  size_t FBegin = 0, FEnd = 0;
  size_t FRequestBytes = 0;
  TClock::time_point FDeadline;
  bool FInHead = true;
  size_t FHeadBytes = 0;
  int FHeadLines = 0;
  size_t FLineBytes = 0;
  char FLineFirst = 0;
  bool FWritten = false;
};

// The connection served on this thread, for the handlers; null elsewhere.
extern thread_local TConnection *CurrentConnection;
