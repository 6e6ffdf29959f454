/*
 * Carries one client connection over a non-blocking socket, with or without TLS, and bounds its
 * waits by deadlines through poll. The order of calls is Handshake for TLS, then WaitForRequest
 * before each request, read and write, and Close at the end. Fill loads FBuffer, read hands it
 * out, and CountHead measures the request head on the way. FDeadline covers the receiving of a
 * whole request, while each write gets a time limit of its own. Another thread may call Evict,
 * which breaks off these waits by shutting the socket down.
 */
#include "Core.Http.Connection.h"

#include "Common.Types.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

// The admission code dereferences this without a check, so it must point to the thread's
// connection before a request is decided.
thread_local TConnection *CurrentConnection = nullptr;

namespace {

const char *ReasonOf(int StatusCode) {
  switch (StatusCode) {
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method not allowed";
  case 413:
    return "Payload Too Large";
  case 414:
    return "URI Too Long";
  case 431:
    return "Request Header Fields Too Large";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  }
  return "Error";
}

// The numeric flags avoid a name lookup, which could block. On failure the text is empty and Port
// keeps its value.
std::string AddressText(const sockaddr_storage &Address, socklen_t Length, int &Port) {
  char Host[NI_MAXHOST] = {}, Service[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr *>(&Address), Length, Host, sizeof Host,
                    Service, sizeof Service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return std::string();
  Port = std::atoi(Service);
  return PlainAddress(Host);
}

} // namespace

std::string HttpStatusPage(int StatusCode) {
  return Format("<HTML><BODY><B>%d %s</B></BODY></HTML>", StatusCode, ReasonOf(StatusCode));
}

// Takes the oldest entry off this thread's OpenSSL error queue, so a second call reports the next
// one.
std::string OpenSslError() {
  unsigned long Code = ERR_get_error();
  char Text[256] = "unknown error";
  if (Code)
    ERR_error_string_n(Code, Text, sizeof Text);
  return Text;
}

TTlsContext CreateServerTlsContext(const std::string &CertFile, const std::string &KeyFile,
                                   const std::string &Purpose) {
  TTlsContext Result(nullptr, SSL_CTX_free);
  // No certificate means a null context and no error.
  if (CertFile.empty())
    return Result;
  Result.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX *Context = Result.get();
  const std::string For = Purpose.empty() ? "" : " for " + Purpose;
  if (!Context)
    throw std::runtime_error("Cannot create the TLS context" + For + ": " + OpenSslError());
  SSL_CTX_set_min_proto_version(Context, TLS1_2_VERSION);
  // Partial writes let SSL_write return after a part of the data; TConnection::write adds that
  // part to Done and goes on.
  SSL_CTX_set_mode(Context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(Context, CertFile.c_str()) != 1)
    throw std::runtime_error(Format("Cannot use the TLS certificate %s%s: %s", CertFile.c_str(),
                                    For.c_str(), OpenSslError().c_str()));
  if (SSL_CTX_use_PrivateKey_file(Context, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(Context) != 1)
    throw std::runtime_error(Format("Cannot use the TLS key %s%s: %s", KeyFile.c_str(), For.c_str(),
                                    OpenSslError().c_str()));
  return Result;
}

TConnection::TConnection(int Fd, const TServerLimits &Limits, TLoginThrottle &Throttle)
    : FFd(Fd), FLimits(Limits), FThrottle(Throttle) {
  SetPhase(phReceiving);
  ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
  // An answer goes out as head and body in separate writes. With Nagle's
  // algorithm the body's last partial segment waits for the client's delayed
  // acknowledgement, up to 40 ms on Linux, on a fair share of the answers.
  int On = 1;
  ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
  sockaddr_storage Address{};
  socklen_t Length = sizeof Address;
  if (::getpeername(Fd, reinterpret_cast<sockaddr *>(&Address), &Length) == 0)
    FRemote = AddressText(Address, Length, FRemotePort);
  // getpeername has replaced Length with the size of the address it stored; the call below needs
  // the size of the buffer again.
  Length = sizeof Address;
  if (::getsockname(Fd, reinterpret_cast<sockaddr *>(&Address), &Length) == 0)
    FLocal = AddressText(Address, Length, FLocalPort);
}

TConnection::~TConnection() {
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it, and neither
  // does this destructor.
  if (FSsl)
    SSL_free(FSsl);
}

// The registry reads both values from other threads. They are stored one after the other, so a
// reader may briefly see the new time with the old phase.
void TConnection::SetPhase(TPhase Value) {
  FSince.store(TClock::now().time_since_epoch().count());
  FPhase.store(Value);
}

void TConnection::Evict() {
  // Set before the shutdown and the wake-up, so that a thread roused by either finds the flag
  // already true. The descriptor stays open, since the connection's own thread may still be using
  // it.
  Evicted = true;
  ::shutdown(FFd, SHUT_RDWR);
  FThrottle.Wake();
}

bool TConnection::Handshake(SSL_CTX *Context) {
  FSsl = SSL_new(Context);
  if (!FSsl || SSL_set_fd(FSsl, FFd) != 1)
    return false;
  // One deadline for the whole handshake: a client that sends it in small pieces gains no time.
  const auto Deadline = TClock::now() + FLimits.RequestTimeout;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, where an older entry would make a
    // plain wait look like a failure.
    ERR_clear_error();
    int Result = SSL_accept(FSsl);
    if (Result == 1)
      return true;
    if (!WaitForSsl(Result, Deadline))
      return false;
  }
}

bool TConnection::WaitForRequest() {
  SetPhase(phIdle);
  // Bytes of a next request that came in with the previous one are already in memory, and poll
  // would not report them.
  if (!Buffered() && !WaitFor(POLLIN, TClock::now() + FLimits.IdleTimeout))
    return false;
  SetPhase(phReceiving);
  FDeadline = TClock::now() + FLimits.RequestTimeout;
  // Bytes left in the buffer belong to this request and count towards its limit.
  FRequestBytes = FEnd - FBegin;
  FInHead = true;
  FHeadBytes = 0;
  FHeadLines = 0;
  FLineBytes = 0;
  FWritten = false;
  HeadTooLarge = false;
  CloseAfter = false;
  Admitted = false;
  Handled = false;
  // The next request on this connection must not inherit the login of the one before.
  User.clear();
  Password.clear();
  return true;
}

void TConnection::Close() {
  if (FSsl) {
    ERR_clear_error();
    SSL_shutdown(FSsl);
  }
  // Closing a socket with unread input makes TCP send a reset, which can destroy the answer before
  // the client has read it. So only the sending side is shut, and input is dropped until
  // LingerBytes, LingerTime or the client's end.
  if (!CloseAfter)
    return;
  ::shutdown(FFd, SHUT_WR);
  const auto Deadline = TClock::now() + LingerTime;
  char Chunk[4096];
  for (size_t Dropped = 0; Dropped < LingerBytes && WaitFor(POLLIN, Deadline);) {
    ssize_t Count = ::recv(FFd, Chunk, sizeof Chunk, 0);
    if (Count <= 0)
      break;
    Dropped += size_t(Count);
  }
}

bool TConnection::is_readable() const {
  return Buffered() || WaitFor(POLLIN, FDeadline);
}

bool TConnection::is_writable() const {
  return WaitFor(POLLOUT, TClock::now() + FLimits.WriteTimeout);
}

ssize_t TConnection::read(char *Data, size_t Size) {
  if (HeadTooLarge)
    return -1;
  if (!Buffered()) {
    ssize_t Filled = Fill();
    if (Filled <= 0)
      return Filled;
  }
  size_t Count = std::min(Size, FEnd - FBegin);
  // Counted before the bytes are handed out, so the parser never sees those that break a limit.
  // HeadTooLarge then fails further reads until WaitForRequest clears it.
  if (FInHead && !CountHead(FBuffer + FBegin, Count)) {
    HeadTooLarge = true;
    return -1;
  }
  std::memcpy(Data, FBuffer + FBegin, Count);
  FBegin += Count;
  return ssize_t(Count);
}

ssize_t TConnection::write(const char *Data, size_t Size) {
  FWritten = true;
  const auto Deadline = TClock::now() + FLimits.WriteTimeout;
  size_t Done = 0;
  while (Done < Size) {
    if (FSsl) {
      ERR_clear_error();
      // SSL_write takes an int, so a large block goes out in pieces of at most 1 MiB.
      int Count = SSL_write(FSsl, Data + Done, int(std::min<size_t>(Size - Done, 1 << 20)));
      if (Count > 0)
        Done += size_t(Count);
      else if (!WaitForSsl(Count, Deadline))
        return -1;
      continue;
    }
    ssize_t Count = ::send(FFd, Data + Done, Size - Done, MSG_NOSIGNAL);
    if (Count >= 0)
      Done += size_t(Count);
    else if (errno != EINTR &&
             !((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(POLLOUT, Deadline)))
      return -1;
  }
  // Reached only when everything was sent; a partial write ends as -1.
  return ssize_t(Done);
}

void TConnection::get_remote_ip_and_port(std::string &Ip, int &Port) const {
  Ip = FRemote;
  Port = FRemotePort;
}

void TConnection::get_local_ip_and_port(std::string &Ip, int &Port) const {
  Ip = FLocal;
  Port = FLocalPort;
}

bool TConnection::Buffered() const {
  // SSL_pending counts bytes already decrypted inside OpenSSL, which poll on the socket cannot
  // see.
  return FBegin < FEnd || (FSsl && SSL_pending(FSsl) > 0);
}

// The head ends with an empty line (CR LF).
bool TConnection::CountHead(const char *Data, size_t Count) {
  // The counters live in members, so a line may be split over several reads. For "GET / HTTP/1.1",
  // "Host: a" and the empty line, each with CR LF, FHeadLines ends at 2 and FHeadBytes at 27. Body
  // bytes in the same block are not counted, as the loop stops with FInHead.
  for (size_t I = 0; I < Count && FInHead; ++I) {
    ++FHeadBytes;
    if (Data[I] != '\n') {
      if (FLineBytes++ == 0)
        FLineFirst = Data[I];
      continue;
    }
    if (FLineBytes == 1 && FLineFirst == '\r' && FHeadLines > 0)
      FInHead = false;
    else
      ++FHeadLines;
    FLineBytes = 0;
  }
  // The request line and MaxHeaderLines header lines.
  return FHeadBytes <= FLimits.MaxHeadSize && FHeadLines <= FLimits.MaxHeaderLines + 1;
}

bool TConnection::WaitFor(short Events, TClock::time_point Deadline) const {
  for (;;) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now());
    // The cast rounds down, so less than one millisecond counts as expired.
    if (Left.count() <= 0)
      return false;
    pollfd Fd{FFd, Events, 0};
    // The cap keeps the timeout within an int; when poll returns 0 the loop works out the time
    // left again.
    int Ready = ::poll(&Fd, 1, int(std::min<int64_t>(Left.count(), 1000000)));
    // Also true for a hang-up or socket error, which the caller's next read or write then reports.
    if (Ready > 0)
      return true;
    if (Ready < 0 && errno != EINTR)
      return false;
  }
}

bool TConnection::WaitForSsl(int Result, TClock::time_point Deadline) const {
  // TLS decides the direction: a read may have to wait until the socket can be written, and a
  // write until it can be read.
  switch (SSL_get_error(FSsl, Result)) {
  case SSL_ERROR_WANT_READ:
    return WaitFor(POLLIN, Deadline);
  case SSL_ERROR_WANT_WRITE:
    return WaitFor(POLLOUT, Deadline);
  default:
    return false;
  }
}

ssize_t TConnection::Fill() {
  // Checked before reading, so a request can pass the sum by at most one buffer.
  if (FRequestBytes > FLimits.MaxBodySize + FLimits.MaxHeadSize)
    return -1;
  for (;;) {
    ssize_t Count;
    if (FSsl) {
      ERR_clear_error();
      int Result = SSL_read(FSsl, FBuffer, sizeof FBuffer);
      if (Result <= 0) {
        // Only a proper TLS close counts as the end of the stream; a connection that just breaks
        // off gives -1.
        if (SSL_get_error(FSsl, Result) == SSL_ERROR_ZERO_RETURN)
          return 0;
        if (!WaitForSsl(Result, FDeadline))
          return -1;
        continue;
      }
      Count = Result;
    } else {
      Count = ::recv(FFd, FBuffer, sizeof FBuffer, 0);
      if (Count == 0)
        return 0;
      if (Count < 0) {
        if (errno == EINTR ||
            ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(POLLIN, FDeadline)))
          continue;
        return -1;
      }
    }
    // The new data has overwritten the buffer from its start, so Fill may only run once FBegin has
    // reached FEnd.
    FBegin = 0;
    FEnd = size_t(Count);
    FRequestBytes += size_t(Count);
    return Count;
  }
}
