/*
 * Serves one accepted plain-HTTP socket from its first request to its close.
 * process_and_close_socket builds one stream for the connection, publishes it through a
 * thread-local pointer, and alternates WaitForRequest with the library's process_request. During a
 * request the library reads through the stream, and a handler on the same thread can fetch it with
 * CurrentStream and read the body directly. Both draw on the same buffer, so body bytes that
 * arrived along with the headers are not lost.
 */
#include "SpeedServer.Connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {
thread_local TConnectionStream *Current = nullptr;

void SetTimeout(int Socket, int Option, time_t Sec, time_t Usec) {
  timeval Value{};
  Value.tv_sec = Sec;
  Value.tv_usec = static_cast<suseconds_t>(Usec);
  ::setsockopt(Socket, SOL_SOCKET, Option, &Value, sizeof Value);
}

bool Ready(int Socket, short Events, int TimeoutMs) {
  pollfd Poll{Socket, Events, 0};
  int Result;
  while ((Result = ::poll(&Poll, 1, TimeoutMs)) < 0 && errno == EINTR) {
  }
  // A hang-up or socket error also makes poll return above 0, so a closed peer counts as ready and
  // the next recv reports it.
  return Result > 0;
}

// The numeric form the library gives (getnameinfo), so that per-address counts
// see the same text as before.
void AddressOf(const sockaddr_storage &Address, socklen_t Length, std::string &Ip, int &Port) {
  // For any other address family, Ip and Port keep the caller's values.
  if (Address.ss_family == AF_INET)
    Port = ntohs(reinterpret_cast<const sockaddr_in &>(Address).sin_port);
  else if (Address.ss_family == AF_INET6)
    Port = ntohs(reinterpret_cast<const sockaddr_in6 &>(Address).sin6_port);
  else
    return;
  char Host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr *>(&Address), Length, Host, sizeof Host,
                    nullptr, 0, NI_NUMERICHOST) == 0)
    Ip = Host;
}

// Closes the accepted socket when the connection ends, whatever way it ends.
struct TSocketCloser {
  int Socket;
  ~TSocketCloser() {
    ::shutdown(Socket, SHUT_RDWR);
    ::close(Socket);
  }
};

struct TCurrentScope {
  explicit TCurrentScope(TConnectionStream &Stream) { Current = &Stream; }
  ~TCurrentScope() { Current = nullptr; }
};
} // namespace

TConnectionStream::TConnectionStream(int Socket, time_t ReadTimeoutSec, time_t ReadTimeoutUsec,
                                     time_t WriteTimeoutSec, time_t WriteTimeoutUsec)
    : FSocket(Socket), FBuffer(new char[BufferSize]) {
  // The kernel takes a time-out of zero as no time-out at all.
  SetTimeout(Socket, SO_RCVTIMEO, ReadTimeoutSec, ReadTimeoutUsec);
  SetTimeout(Socket, SO_SNDTIMEO, WriteTimeoutSec, WriteTimeoutUsec);
}

bool TConnectionStream::is_readable() const {
  // The buffer counts too, since poll sees only bytes still in the kernel.
  return FBegin < FEnd || Ready(FSocket, POLLIN, 0);
}

bool TConnectionStream::is_writable() const {
  return Ready(FSocket, POLLOUT, 0);
}

ssize_t TConnectionStream::Receive(char *Buffer, size_t Size) {
  ssize_t Got;
  while ((Got = ::recv(FSocket, Buffer, Size, 0)) < 0 && errno == EINTR) {
  }
  // 0: the client closed; -1 with EAGAIN: the read time-out passed.
  if (Got <= 0)
    FBroken = true;
  return Got;
}

ssize_t TConnectionStream::read(char *Buffer, size_t Size) {
  // Buffered bytes go out first to keep the stream in order, even for a large read: with 300 left
  // and Size 262144, this returns 300 and the caller asks again.
  if (FBegin < FEnd) {
    size_t Taken = std::min(Size, FEnd - FBegin);
    std::memcpy(Buffer, FBuffer.get() + FBegin, Taken);
    FBegin += Taken;
    return static_cast<ssize_t>(Taken);
  }
  if (Size >= BufferSize)
    return Receive(Buffer, Size);
  ssize_t Got = Receive(FBuffer.get(), BufferSize);
  if (Got <= 0)
    return Got;
  FBegin = 0;
  FEnd = static_cast<size_t>(Got);
  // Got is above 0 here, so this call takes the buffered branch and recursion stops at one level.
  return read(Buffer, Size);
}

ssize_t TConnectionStream::write(const char *Data, size_t Size) {
  ssize_t Put;
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE. The
  // result may be less than Size.
  while ((Put = ::send(FSocket, Data, Size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return Put;
}

void TConnectionStream::get_remote_ip_and_port(std::string &Ip, int &Port) const {
  sockaddr_storage Address{};
  socklen_t Length = sizeof Address;
  if (::getpeername(FSocket, reinterpret_cast<sockaddr *>(&Address), &Length) == 0)
    AddressOf(Address, Length, Ip, Port);
}

void TConnectionStream::get_local_ip_and_port(std::string &Ip, int &Port) const {
  sockaddr_storage Address{};
  socklen_t Length = sizeof Address;
  if (::getsockname(FSocket, reinterpret_cast<sockaddr *>(&Address), &Length) == 0)
    AddressOf(Address, Length, Ip, Port);
}

bool TConnectionStream::WaitForRequest(time_t TimeoutSec,
                                       const std::atomic<int> &ListenSocket) const {
  if (FBroken)
    return false;
  if (FBegin < FEnd)
    return true; // a pipelined request is here already
  // In steps, so that a stopped server ends its idle connections soon.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSec);
  while (ListenSocket.load() != -1) {
    // Each step lasts at most 10 ms, and the poll precedes the deadline check, so even TimeoutSec
    // 0 looks at the socket once.
    if (Ready(FSocket, POLLIN, 10))
      return true;
    if (std::chrono::steady_clock::now() >= Deadline)
      return false;
  }
  return false;
}

TConnectionStream *TPlainHttpServer::CurrentStream() {
  return Current;
}

// The library's own loop, over one stream for the whole connection.
bool TPlainHttpServer::process_and_close_socket(int Socket) {
  // Destruction runs in reverse order: the thread's pointer is cleared, the stream goes, and the
  // socket closes last.
  TSocketCloser Closer{Socket};
  TConnectionStream Stream(Socket, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                           write_timeout_usec_);
  TCurrentScope Scope(Stream);
  bool Result = false;
  for (size_t Left = keep_alive_max_count_;
       Left > 0 && Stream.WaitForRequest(keep_alive_timeout_sec_, svr_sock_); --Left) {
    bool Closed = false;
    // Left == 1 marks the last request allowed: a maximum of 3 passes false, false, true.
    Result = process_request(Stream, Left == 1, Closed, nullptr);
    if (!Result || Closed || Stream.Broken())
      break;
  }
  return Result;
}
