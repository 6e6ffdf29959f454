#include "Core.Http.Server.h"

#include "Common.Types.h"
#include "IPUtil.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <tuple>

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

std::string StatusPage(int StatusCode) {
  return Format("<HTML><BODY><B>%d %s</B></BODY></HTML>", StatusCode, ReasonOf(StatusCode));
}

} // namespace

// Base64 of "user:password" (RFC 7617); false when the text is not base64.
bool DecodeBasicCredentials(const std::string &Encoded, std::string &User, std::string &Password) {
  if (Encoded.empty() || Encoded.size() % 4 != 0)
    return false;
  std::string Decoded(Encoded.size() / 4 * 3, '\0');
  int Length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(Decoded.data()),
                               reinterpret_cast<const unsigned char *>(Encoded.data()),
                               static_cast<int>(Encoded.size()));
  if (Length < 0)
    return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t Padding = Encoded.size() - Encoded.find_last_not_of('=') - 1;
  if (Padding > 2)
    return false;
  Decoded.resize(size_t(Length) - Padding);
  size_t Colon = Decoded.find(':');
  User = Decoded.substr(0, Colon);
  Password = Colon == std::string::npos ? std::string() : Decoded.substr(Colon + 1);
  return true;
}

namespace {

// The library ends an idle keep-alive connection only when its time-out runs
// out, and exposes no accepted socket. At stop, the sockets accepted on Port
// are found among the process's descriptors and shut down, which wakes their
// threads at once.
void ShutdownAcceptedSockets(int Port) {
  DIR *Folder = ::opendir("/proc/self/fd");
  if (!Folder)
    return;
  while (dirent *Entry = ::readdir(Folder)) {
    int Fd = std::atoi(Entry->d_name);
    if (Fd <= 2 || Fd == ::dirfd(Folder))
      continue;
    int Type = 0, Listening = 0;
    socklen_t Length = sizeof Type;
    if (::getsockopt(Fd, SOL_SOCKET, SO_TYPE, &Type, &Length) != 0 || Type != SOCK_STREAM)
      continue;
    Length = sizeof Listening;
    if (::getsockopt(Fd, SOL_SOCKET, SO_ACCEPTCONN, &Listening, &Length) != 0 || Listening)
      continue;
    sockaddr_storage Local{};
    Length = sizeof Local;
    if (::getsockname(Fd, reinterpret_cast<sockaddr *>(&Local), &Length) != 0)
      continue;
    int LocalPort =
        Local.ss_family == AF_INET6  ? ntohs(reinterpret_cast<sockaddr_in6 *>(&Local)->sin6_port)
        : Local.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&Local)->sin_port)
                                     : -1;
    if (LocalPort == Port)
      ::shutdown(Fd, SHUT_RDWR);
  }
  ::closedir(Folder);
}

// Each connection thread gets its own malloc arena, and an answer of a month of
// data builds a document of a few megabytes that is freed right after sending.
// With glibc's default trim threshold the arena hands that memory back to the
// kernel after every request and page-faults it in again on the next, which
// tripled the CPU time of period answers. Keep up to 8 MiB per arena instead.
void KeepAnswerMemory() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  });
}

using TClock = std::chrono::steady_clock;

// After a refused request the connection is closed; up to this much of what the
// client still sends is read and dropped first, so that the refusal reaches it
// instead of a reset.
constexpr size_t LingerBytes = 64 * 1024;
constexpr auto LingerTime = std::chrono::milliseconds(200);

// One accepted connection, plain or TLS, read through a buffer with the time
// budgets of the limits: the library reads and writes the requests through it.
class TConnection : public httplib::Stream {
public:
  // What the connection is doing; a full server makes room by closing the one
  // that has been receiving a request longest, else the one idle longest, never
  // one whose request is being served.
  enum TPhase { phIdle, phReceiving, phServing };

  TConnection(int Fd, const TServerLimits &Limits, TLoginThrottle &Throttle)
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
    Length = sizeof Address;
    if (::getsockname(Fd, reinterpret_cast<sockaddr *>(&Address), &Length) == 0)
      FLocal = AddressText(Address, Length, FLocalPort);
  }
  ~TConnection() override {
    if (FSsl)
      SSL_free(FSsl);
  }
  TConnection(const TConnection &) = delete;
  TConnection &operator=(const TConnection &) = delete;

  const std::string &RemoteAddress() const { return FRemote; }
  // Loopback, or logged in during the last hour when it connected: may use the
  // connections kept for such addresses.
  bool Trusted = false;

  void SetPhase(TPhase Value) {
    FSince.store(TClock::now().time_since_epoch().count());
    FPhase.store(Value);
  }
  TPhase Phase() const { return TPhase(FPhase.load()); }
  TClock::rep Since() const { return FSince.load(); }
  // Ends the connection from another thread: its reads and writes fail at once,
  // and a wait for its login turn ends.
  void Evict() {
    Evicted = true;
    ::shutdown(FFd, SHUT_RDWR);
    FThrottle.Wake();
  }
  std::atomic<bool> Evicted{false};

  // TLS handshake within the request time-out.
  bool Handshake(SSL_CTX *Context) {
    FSsl = SSL_new(Context);
    if (!FSsl || SSL_set_fd(FSsl, FFd) != 1)
      return false;
    const auto Deadline = TClock::now() + FLimits.RequestTimeout;
    for (;;) {
      ERR_clear_error();
      int Result = SSL_accept(FSsl);
      if (Result == 1)
        return true;
      if (!WaitForSsl(Result, Deadline))
        return false;
    }
  }

  // Waits up to the idle time-out for the next request; its first byte starts the
  // time it has to arrive whole.
  bool WaitForRequest() {
    SetPhase(phIdle);
    if (!Buffered() && !WaitFor(POLLIN, TClock::now() + FLimits.IdleTimeout))
      return false;
    SetPhase(phReceiving);
    FDeadline = TClock::now() + FLimits.RequestTimeout;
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
    User.clear();
    Password.clear();
    return true;
  }
  // Time the server itself spent (the login back-off) is not the client's.
  void ExtendDeadline(TClock::duration By) { FDeadline += By; }

  // Ends the connection; after a refusal, reads and drops a little of what the
  // client still sends, so that the answer is not lost to a reset.
  void Close() {
    if (FSsl) {
      ERR_clear_error();
      SSL_shutdown(FSsl);
    }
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

  bool is_readable() const override { return Buffered() || WaitFor(POLLIN, FDeadline); }
  bool is_writable() const override {
    return WaitFor(POLLOUT, TClock::now() + FLimits.WriteTimeout);
  }
  ssize_t read(char *Data, size_t Size) override {
    if (HeadTooLarge)
      return -1;
    if (!Buffered()) {
      ssize_t Filled = Fill();
      if (Filled <= 0)
        return Filled;
    }
    size_t Count = std::min(Size, FEnd - FBegin);
    if (FInHead && !CountHead(FBuffer + FBegin, Count)) {
      HeadTooLarge = true;
      return -1;
    }
    std::memcpy(Data, FBuffer + FBegin, Count);
    FBegin += Count;
    return ssize_t(Count);
  }
  ssize_t write(const char *Data, size_t Size) override {
    FWritten = true;
    const auto Deadline = TClock::now() + FLimits.WriteTimeout;
    size_t Done = 0;
    while (Done < Size) {
      if (FSsl) {
        ERR_clear_error();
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
    return ssize_t(Done);
  }
  void get_remote_ip_and_port(std::string &Ip, int &Port) const override {
    Ip = FRemote;
    Port = FRemotePort;
  }
  void get_local_ip_and_port(std::string &Ip, int &Port) const override {
    Ip = FLocal;
    Port = FLocalPort;
  }
  socket_t socket() const override { return FFd; }

private:
  static std::string AddressText(const sockaddr_storage &Address, socklen_t Length, int &Port) {
    char Host[NI_MAXHOST] = {}, Service[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(&Address), Length, Host, sizeof Host,
                      Service, sizeof Service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      return std::string();
    Port = std::atoi(Service);
    return PlainAddress(Host);
  }

  bool Buffered() const { return FBegin < FEnd || (FSsl && SSL_pending(FSsl) > 0); }

  // Counts the bytes and lines of the request's head as the library reads them;
  // false when they go over the limits. The head ends with an empty line (CR LF).
  bool CountHead(const char *Data, size_t Count) {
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

  bool WaitFor(short Events, TClock::time_point Deadline) const {
    for (;;) {
      auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now());
      if (Left.count() <= 0)
        return false;
      pollfd Fd{FFd, Events, 0};
      int Ready = ::poll(&Fd, 1, int(std::min<int64_t>(Left.count(), 1000000)));
      if (Ready > 0)
        return true;
      if (Ready < 0 && errno != EINTR)
        return false;
    }
  }

  // After an SSL call returned Result: waits for what it needs; false on failure.
  bool WaitForSsl(int Result, TClock::time_point Deadline) const {
    switch (SSL_get_error(FSsl, Result)) {
    case SSL_ERROR_WANT_READ:
      return WaitFor(POLLIN, Deadline);
    case SSL_ERROR_WANT_WRITE:
      return WaitFor(POLLOUT, Deadline);
    default:
      return false;
    }
  }

  // Reads what has arrived into the buffer: its size, 0 at the end, -1 when the
  // request's time or size is used up or the connection failed.
  ssize_t Fill() {
    if (FRequestBytes > FLimits.MaxBodySize + FLimits.MaxHeadSize)
      return -1;
    for (;;) {
      ssize_t Count;
      if (FSsl) {
        ERR_clear_error();
        int Result = SSL_read(FSsl, FBuffer, sizeof FBuffer);
        if (Result <= 0) {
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
      FBegin = 0;
      FEnd = size_t(Count);
      FRequestBytes += size_t(Count);
      return Count;
    }
  }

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

// The connection served on this thread, for the handlers.
thread_local TConnection *CurrentConnection = nullptr;

// Counts a connection for its address while it lives.
class TAddressSlot {
public:
  TAddressSlot(TAddressCounter &Counter, std::string Address)
      : FCounter(Counter), FAddress(std::move(Address)), FHeld(FCounter.TryAdd(FAddress)) {}
  ~TAddressSlot() {
    if (FHeld)
      FCounter.Remove(FAddress);
  }
  bool Held() const { return FHeld; }

private:
  TAddressCounter &FCounter;
  std::string FAddress;
  bool FHeld;
};

// The connections being served, so that a full server can make room. Untrusted
// connections may hold all but TrustedConnections of them; a trusted one finds
// room by ending an untrusted one first.
class TConnectionRegistry {
public:
  TConnectionRegistry(int Max, int Trusted)
      : FMax(size_t(Max)), FUntrustedMax(size_t(std::max(1, Max - Trusted))) {}

  // Adds Connection; when that makes one too many, ends another (see TPhase).
  // False when no other one may be ended: Connection must then end itself.
  bool Add(TConnection &Connection) {
    std::lock_guard<std::mutex> Guard(FMutex);
    FLive.push_back(&Connection);
    FUntrusted += !Connection.Trusted;
    const bool Full = FLive.size() > FMax;
    if (!Full && (Connection.Trusted || FUntrusted <= FUntrustedMax))
      return true;
    // An untrusted newcomer only ever displaces another untrusted connection.
    const bool UntrustedOnly = !Connection.Trusted;
    TConnection *Victim = nullptr;
    for (TConnection *Other : FLive) {
      if (Other == &Connection || Other->Phase() == TConnection::phServing ||
          (UntrustedOnly && Other->Trusted))
        continue;
      if (!Victim || Rank(*Other) < Rank(*Victim))
        Victim = Other;
    }
    if (!Victim) {
      RemoveLocked(Connection);
      return false;
    }
    // Counted as gone at once: its thread may take a moment to end.
    RemoveLocked(*Victim);
    Victim->Evict();
    return true;
  }
  void Remove(TConnection &Connection) {
    std::lock_guard<std::mutex> Guard(FMutex);
    RemoveLocked(Connection);
  }

private:
  void RemoveLocked(TConnection &Connection) {
    auto Found = std::find(FLive.begin(), FLive.end(), &Connection);
    if (Found == FLive.end())
      return;
    FLive.erase(Found);
    FUntrusted -= !Connection.Trusted;
  }
  // Untrusted before trusted, receiving before idle, then the oldest first.
  static std::tuple<int, int, TClock::rep> Rank(const TConnection &Connection) {
    return {Connection.Trusted ? 1 : 0, Connection.Phase() == TConnection::phReceiving ? 0 : 1,
            Connection.Since()};
  }

  size_t FMax, FUntrustedMax;
  size_t FUntrusted = 0;
  std::mutex FMutex;
  std::vector<TConnection *> FLive;
};

class TRegistration {
public:
  TRegistration(TConnectionRegistry &Registry, TConnection &Connection)
      : FRegistry(Registry), FConnection(Connection), FAdded(Registry.Add(Connection)) {}
  ~TRegistration() {
    if (FAdded)
      FRegistry.Remove(FConnection);
  }
  bool Added() const { return FAdded; }

private:
  TConnectionRegistry &FRegistry;
  TConnection &FConnection;
  bool FAdded;
};

// The library's listener, serving each connection through a TConnection.
class TListener : public httplib::Server {
public:
  TListener(const TServerLimits &Limits, TAddressCounter &Addresses, TLoginThrottle &Throttle,
            SSL_CTX *Tls, bool KeepAlive)
      : FLimits(Limits), FAddresses(Addresses), FThrottle(Throttle), FTls(Tls),
        FKeepAlive(KeepAlive), FRegistry(Limits.Connections, Limits.TrustedConnections) {}
  int ListenSocket() const { return svr_sock_; }

private:
  bool process_and_close_socket(socket_t Socket) override {
    TUniqueFd Fd(Socket);
    TConnection Connection(Socket, FLimits, FThrottle);
    TAddressSlot Slot(FAddresses, Connection.RemoteAddress());
    if (!Slot.Held())
      return false;
    Connection.Trusted = FThrottle.Trusted(Connection.RemoteAddress());
    TRegistration Registration(FRegistry, Connection);
    if (!Registration.Added() || (FTls && !Connection.Handshake(FTls)))
      return false;
    CurrentConnection = &Connection;
    bool Result = true;
    while (svr_sock_ != INVALID_SOCKET && Connection.WaitForRequest()) {
      bool Closed = false;
      Result = process_request(Connection, !FKeepAlive, Closed, nullptr);
      if (Connection.HeadTooLarge) {
        RefuseHead(Connection);
        break;
      }
      if (!Result || Closed || Connection.CloseAfter || !FKeepAlive)
        break;
    }
    CurrentConnection = nullptr;
    Connection.Close();
    return Result;
  }

  // A head over the limits gets 431 (the library answered 400 unless the request
  // line itself was too long) and ends the connection.
  static void RefuseHead(TConnection &Connection) {
    Connection.CloseAfter = true;
    if (Connection.Written())
      return;
    const std::string Page = StatusPage(431);
    const std::string Answer = Format("HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                      "Content-Type: text/html; charset=utf-8\r\n"
                                      "Connection: close\r\nContent-Length: %zu\r\n\r\n%s",
                                      Page.size(), Page.c_str());
    Connection.write(Answer.data(), Answer.size());
  }

  const TServerLimits &FLimits;
  TAddressCounter &FAddresses;
  TLoginThrottle &FThrottle;
  SSL_CTX *FTls;
  bool FKeepAlive;
  TConnectionRegistry FRegistry;
};

bool HasBody(const httplib::Request &Req) {
  return Req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos ||
         Req.get_header_value<uint64_t>("Content-Length") > 0;
}

} // namespace

// The connection threads, and how many of them are parked in a login wait. A
// parked thread does not count against the limit: connections waiting for their
// login turn never keep the listener from accepting another one.
class TWorkers {
public:
  explicit TWorkers(int Max) : FMax(Max) {}

  // Waits until a worker is free and takes it.
  void Enter() {
    std::unique_lock<std::mutex> Lock(FMutex);
    FChanged.wait(Lock, [&] { return FRunning - FParked < FMax; });
    ++FRunning;
  }
  void Leave() {
    std::lock_guard<std::mutex> Guard(FMutex);
    --FRunning;
    FChanged.notify_all();
  }
  void Park() {
    std::lock_guard<std::mutex> Guard(FMutex);
    ++FParked;
    FChanged.notify_all();
  }
  // Back from a wait: counted again (without waiting, as the thread is there).
  void Unpark() {
    std::lock_guard<std::mutex> Guard(FMutex);
    --FParked;
  }
  void WaitUntilNone() {
    std::unique_lock<std::mutex> Lock(FMutex);
    FChanged.wait(Lock, [&] { return FRunning == 0; });
  }
  int Running() {
    std::lock_guard<std::mutex> Guard(FMutex);
    return FRunning;
  }

private:
  const int FMax;
  std::mutex FMutex;
  std::condition_variable FChanged;
  int FRunning = 0;
  int FParked = 0;
};

namespace {

// A connection thread between construction and destruction holds no worker.
class TParkedWorker {
public:
  explicit TParkedWorker(TWorkers &Workers) : FWorkers(Workers) { FWorkers.Park(); }
  ~TParkedWorker() { FWorkers.Unpark(); }
  TParkedWorker(const TParkedWorker &) = delete;
  TParkedWorker &operator=(const TParkedWorker &) = delete;

private:
  TWorkers &FWorkers;
};

} // namespace

// Threads that served a connection and wait a while for the next one, so that
// a client with a connection per request (a scraper) does not start a thread each
// time.
struct TIdleThreads {
  static constexpr int MaxIdle = 8;
  static constexpr auto KeepIdle = std::chrono::seconds(30);

  std::mutex Mutex;
  std::condition_variable Changed;
  std::deque<std::function<void()>> Tasks;
  int Idle = 0;
  int Alive = 0;
  bool Closed = false;
};

// Serves every connection on a thread of its own, so that a console that keeps
// its connection open never holds up another one. Only a flood beyond the
// workers waits (in the kernel's backlog) until a connection ends.
class TConnectionThreads : public httplib::TaskQueue {
public:
  explicit TConnectionThreads(std::shared_ptr<TWorkers> Workers)
      : FWorkers(std::move(Workers)), FIdle(std::make_shared<TIdleThreads>()) {}

  void enqueue(std::function<void()> Task) override {
    FWorkers->Enter();
    {
      std::lock_guard<std::mutex> Guard(FIdle->Mutex);
      if (FIdle->Idle > int(FIdle->Tasks.size())) {
        FIdle->Tasks.push_back(std::move(Task));
        FIdle->Changed.notify_one();
        return;
      }
      ++FIdle->Alive;
    }
    auto Shared = std::make_shared<std::function<void()>>(std::move(Task));
    try {
      std::thread([Workers = FWorkers, Idle = FIdle, Shared] {
        std::function<void()> First = std::move(*Shared);
        Serve(*Workers, *Idle, std::move(First));
      }).detach();
    } catch (const std::system_error &) {
      // No thread to be had (a task limit): serve this connection on the
      // accept thread rather than end the listener.
      {
        std::lock_guard<std::mutex> Guard(FIdle->Mutex);
        --FIdle->Alive;
      }
      (*Shared)();
      FWorkers->Leave();
    }
  }

  // The library calls this after its accept loop has ended; connections notice
  // the closed listener between requests. Idle threads end too.
  void shutdown() override {
    FWorkers->WaitUntilNone();
    std::unique_lock<std::mutex> Lock(FIdle->Mutex);
    FIdle->Closed = true;
    FIdle->Changed.notify_all();
    FIdle->Changed.wait(Lock, [&] { return FIdle->Alive == 0; });
  }

private:
  // Runs Task, then the tasks handed over while this thread waits idle.
  static void Serve(TWorkers &Workers, TIdleThreads &Idle, std::function<void()> Task) {
    for (;;) {
      Task();
      Task = nullptr;
      Workers.Leave();
      std::unique_lock<std::mutex> Lock(Idle.Mutex);
      if (Idle.Idle >= TIdleThreads::MaxIdle || Idle.Closed)
        break;
      ++Idle.Idle;
      Idle.Changed.wait_for(Lock, TIdleThreads::KeepIdle,
                            [&] { return !Idle.Tasks.empty() || Idle.Closed; });
      --Idle.Idle;
      if (Idle.Tasks.empty())
        break;
      Task = std::move(Idle.Tasks.front());
      Idle.Tasks.pop_front();
    }
    std::lock_guard<std::mutex> Guard(Idle.Mutex);
    --Idle.Alive;
    Idle.Changed.notify_all();
  }

  std::shared_ptr<TWorkers> FWorkers;
  std::shared_ptr<TIdleThreads> FIdle;
};

// Answers discovery datagrams on its own thread, over IPv4 (and IPv6 for a
// sender that used it).
class TDiscoveryListener : public TCommonWaitableThread {
public:
  TDiscoveryListener(bool LocalOnly, int Port) : TCommonWaitableThread(false) {
    FSocket4 = OpenSocket(AF_INET, LocalOnly, Port);
    if (!LocalOnly) {
      try {
        FSocket6 = OpenSocket(AF_INET6, false, Port);
      } catch (const std::system_error &E) {
        // A host without IPv6 still answers over IPv4.
        if (E.code().value() != EAFNOSUPPORT && E.code().value() != EADDRNOTAVAIL)
          throw;
      }
    }
    Start();
  }
  ~TDiscoveryListener() override { StopAndWait(); }

protected:
  void ProtectedExecute() override {
    while (!Terminated()) {
      pollfd Fds[3] = {{FShutdown.Handle(), POLLIN, 0},
                       {FSocket4.Get(), POLLIN, 0},
                       {FSocket6.Get(), POLLIN, 0}};
      int Count = FSocket6.Valid() ? 3 : 2;
      if (::poll(Fds, Count, -1) < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "poll");
      for (int I = 1; I < Count; ++I)
        if (Fds[I].revents & POLLIN)
          AnswerOne(Fds[I].fd);
    }
  }
  // Discovery failures are not worth more than silence.
  void HandleError(const std::exception &) override {}

private:
  static TUniqueFd OpenSocket(int Family, bool LocalOnly, int Port) {
    TUniqueFd Fd(::socket(Family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!Fd.Valid())
      throw std::system_error(errno, std::generic_category(), "UDP socket");
    sockaddr_storage Address{};
    socklen_t Length;
    if (Family == AF_INET) {
      auto *In = reinterpret_cast<sockaddr_in *>(&Address);
      In->sin_family = AF_INET;
      In->sin_port = htons(uint16_t(Port));
      In->sin_addr.s_addr = htonl(LocalOnly ? INADDR_LOOPBACK : INADDR_ANY);
      Length = sizeof(sockaddr_in);
    } else {
      int On = 1;
      ::setsockopt(Fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &On, sizeof On);
      auto *In6 = reinterpret_cast<sockaddr_in6 *>(&Address);
      In6->sin6_family = AF_INET6;
      In6->sin6_port = htons(uint16_t(Port));
      In6->sin6_addr = in6addr_any;
      Length = sizeof(sockaddr_in6);
    }
    if (::bind(Fd.Get(), reinterpret_cast<sockaddr *>(&Address), Length) != 0)
      throw std::system_error(errno, std::generic_category(),
                              Format("Could not bind UDP port %d", Port));
    return Fd;
  }

  static void AnswerOne(int Socket) {
    char Buffer[512];
    sockaddr_storage Sender{};
    socklen_t SenderLength = sizeof Sender;
    ssize_t Size = ::recvfrom(Socket, Buffer, sizeof Buffer, MSG_TRUNC | MSG_DONTWAIT,
                              reinterpret_cast<sockaddr *>(&Sender), &SenderLength);
    if (Size < 0 || size_t(Size) > sizeof Buffer)
      return;
    std::string Answer = DiscoveryAnswer(std::string(Buffer, size_t(Size)));
    if (!Answer.empty())
      ::sendto(Socket, Answer.data(), Answer.size(), MSG_DONTWAIT,
               reinterpret_cast<sockaddr *>(&Sender), SenderLength);
  }

  TUniqueFd FSocket4;
  TUniqueFd FSocket6;
};

std::string DiscoveryAnswer(const std::string &Datagram) {
  if (Datagram != DiscoveryText)
    return std::string();
  std::string Name = GetLocalComputerName();
  for (char &C : Name)
    if (static_cast<unsigned char>(C) > 0x7F)
      C = '?';
  return Name;
}

// --- THttpServer -------------------------------------------------------------

THttpServer::THttpServer() : FTlsContext(nullptr, SSL_CTX_free) {}

THttpServer::~THttpServer() {
  Stop();
}

void THttpServer::SetKeepAlive(bool Value) {
  FKeepAlive = Value;
}

void THttpServer::SetPort(int Port) {
  FPort = Port;
}

void THttpServer::SetTimeouts(int KeepAliveSeconds, std::chrono::milliseconds Read) {
  FLimits.IdleTimeout = std::chrono::seconds(KeepAliveSeconds);
  FLimits.RequestTimeout = Read;
  FLimits.WriteTimeout = Read;
}

void THttpServer::SetTls(const std::string &CertFile, const std::string &KeyFile) {
  FTlsCert = CertFile;
  FTlsKey = KeyFile;
}

int THttpServer::ActiveConnections() const {
  return FWorkers ? FWorkers->Running() : 0;
}

std::chrono::milliseconds THttpServer::LoginDelay(const std::string &Address) {
  return FThrottle ? FThrottle->CurrentDelay(PlainAddress(Address)) : std::chrono::milliseconds(0);
}

void THttpServer::RaiseHttpError(int StatusCode, const std::string &Message) {
  throw ECoreHttpException(StatusCode, Message);
}

void THttpServer::DoPost(THttpRequest &, THttpResponse &) {
  RaiseHttpError(405, "Method not allowed");
}

void THttpServer::DoGet(THttpRequest &, THttpResponse &) {
  RaiseHttpError(405, "Method not allowed");
}

bool THttpServer::CheckPostLogin(const std::string &, const std::string &) {
  return false;
}

bool THttpServer::CheckGetLogin(const std::string &, const std::string &) {
  return false;
}

void THttpServer::CheckRemoteAccess(const std::string &) {}

void THttpServer::ReportLoginFailures(const std::string &, int) {}

std::string OpenSslError() {
  unsigned long Code = ERR_get_error();
  char Text[256] = "unknown error";
  if (Code)
    ERR_error_string_n(Code, Text, sizeof Text);
  return Text;
}

void THttpServer::CreateTlsContext() {
  FTlsContext.reset();
  if (FTlsCert.empty())
    return;
  FTlsContext.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX *Context = FTlsContext.get();
  const std::string For = FPurpose.empty() ? "" : " for " + FPurpose;
  if (!Context)
    throw std::runtime_error("Cannot create the TLS context" + For + ": " + OpenSslError());
  SSL_CTX_set_min_proto_version(Context, TLS1_2_VERSION);
  SSL_CTX_set_mode(Context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(Context, FTlsCert.c_str()) != 1)
    throw std::runtime_error(Format("Cannot use the TLS certificate %s%s: %s", FTlsCert.c_str(),
                                    For.c_str(), OpenSslError().c_str()));
  if (SSL_CTX_use_PrivateKey_file(Context, FTlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(Context) != 1)
    throw std::runtime_error(Format("Cannot use the TLS key %s%s: %s", FTlsKey.c_str(), For.c_str(),
                                    OpenSslError().c_str()));
}

namespace {

void FillStandardRefusal(httplib::Response &Res, const ECoreHttpException &E) {
  Res.status = E.StatusCode();
  switch (E.StatusCode()) {
  case 302:
    Res.set_header("Location", E.what());
    Res.set_content("", THttpServer::DefaultContentType);
    break;
  case 401:
    Res.set_header("WWW-Authenticate", Format("Basic realm=\"%s\"", E.what()));
    Res.set_content(StatusPage(401), THttpServer::DefaultContentType);
    break;
  case 403:
  case 404:
    Res.set_content(E.what(), THttpServer::DefaultContentType);
    break;
  default:
    Res.set_content(StatusPage(E.StatusCode()), THttpServer::DefaultContentType);
  }
}

// A refused request leaves its body unread: the answer closes the connection.
void CloseAfterAnswer(httplib::Response &Res) {
  CurrentConnection->CloseAfter = true;
  Res.set_header("Connection", "close");
}

// After a refusal: a small body is read and dropped, so that the connection
// can serve the next request; a large one is left unread and the connection ends.
void SkipBody(const httplib::Request &Req, const httplib::ContentReader *Reader,
              httplib::Response &Res) {
  if (!HasBody(Req))
    return;
  bool Small = Req.get_header_value<uint64_t>("Content-Length") <= LingerBytes;
  if (Reader && Small && (*Reader)([](const char *, size_t) { return true; }))
    return;
  CloseAfterAnswer(Res);
}

// The scheme of an Authorization header other than Basic.
constexpr const char *UnsupportedScheme = "Unsupported authorization scheme.";

// One decimal number without sign or spaces, small enough for 64 bits.
bool IsDecimalLength(const std::string &Value) {
  return !Value.empty() && Value.size() <= 18 &&
         std::all_of(Value.begin(), Value.end(), [](char C) { return C >= '0' && C <= '9'; });
}

} // namespace

int THttpServer::FramingRefusal(const httplib::Request &Req) {
  const size_t Lengths = Req.get_header_value_count("Content-Length");
  const size_t Encodings = Req.get_header_value_count("Transfer-Encoding");
  if (Lengths > 1 || (Lengths == 1 && !IsDecimalLength(Req.get_header_value("Content-Length"))))
    return 400;
  if (Encodings > 0 && Lengths > 0)
    return 400;
  if (Encodings > 1 || (Encodings == 1 && Req.get_header_value("Transfer-Encoding") != "chunked"))
    return 501;
  if (Req.has_param("user") || Req.has_param("pass"))
    return 400;
  return 0;
}

void THttpServer::FillRefusal(httplib::Response &Res, const ECoreHttpException &E) const {
  FillStandardRefusal(Res, E);
  if (E.StatusCode() == 401 && !FLoginAnswer.Body.empty() && E.what() == FLoginAnswer.Realm)
    Res.set_content(FLoginAnswer.Body, FLoginAnswer.ContentType);
}

void THttpServer::ConfigureListener() {
  FAddresses = std::make_unique<TAddressCounter>(FLimits.ConnectionsPerAddress);
  FThrottle = std::make_unique<TLoginThrottle>(FLimits);
  auto Listener =
      std::make_unique<TListener>(FLimits, *FAddresses, *FThrottle, FTlsContext.get(), FKeepAlive);
  // Workers beyond the connection limit: a new connection needs its own to make
  // room by ending an old one.
  FWorkers = std::make_shared<TWorkers>(FLimits.Connections + 64);
  auto Workers = FWorkers;
  Listener->new_task_queue = [Workers] { return new TConnectionThreads(Workers); };
  // The library's default adds SO_REUSEPORT, which would let a second agent bind
  // the same port silently; a port in use must fail the start instead (unless
  // SetReusePort asks for the library's default).
  Listener->set_socket_options([ReusePort = FReusePort](socket_t Socket) {
    int On = 1, Off = 0;
    ::setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
    if (ReusePort)
      ::setsockopt(Socket, SOL_SOCKET, SO_REUSEPORT, &On, sizeof On);
    int Domain = 0;
    socklen_t Length = sizeof Domain;
    if (::getsockopt(Socket, SOL_SOCKET, SO_DOMAIN, &Domain, &Length) == 0 && Domain == AF_INET6)
      ::setsockopt(Socket, IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof Off);
  });
  // Only the Keep-Alive header of answers: connections are timed by TConnection.
  Listener->set_keep_alive_max_count(FKeepAlive ? 1000000 : 1);
  Listener->set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(FLimits.IdleTimeout).count());
  Listener->set_payload_max_length(FLimits.MaxBodySize);
  // Answers go out in two writes (head, body); without this a keep-alive client
  // waits for the delayed ACK on every request.
  Listener->set_tcp_nodelay(true);

  // A client that waits for "100 Continue" before its body learns of a refusal
  // without sending it.
  Listener->set_expect_100_continue_handler(
      [this](const httplib::Request &Req, httplib::Response &Res) {
        if (int Status = FramingRefusal(Req)) {
          Res.status = Status;
          Res.set_content(StatusPage(Status), DefaultContentType);
          CloseAfterAnswer(Res);
          return Status;
        }
        if (!Admit(Req, Res)) {
          // The client may send its body anyway.
          CloseAfterAnswer(Res);
          return Res.status;
        }
        CurrentConnection->Admitted = true;
        return 100;
      });
  // Framing that the library would read its own way is refused before any body.
  Listener->set_pre_routing_handler([](const httplib::Request &Req, httplib::Response &Res) {
    int Status = FramingRefusal(Req);
    if (Status == 0)
      return httplib::Server::HandlerResponse::Unhandled;
    CurrentConnection->Handled = true;
    Res.status = Status;
    Res.set_content(StatusPage(Status), DefaultContentType);
    CloseAfterAnswer(Res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto WithBody = [this](const httplib::Request &Req, httplib::Response &Res,
                         const httplib::ContentReader &Reader) {
    HandleRequest(Req, Res, &Reader);
  };
  auto WithoutBody = [this](const httplib::Request &Req, httplib::Response &Res) {
    HandleRequest(Req, Res, nullptr);
  };
  Listener->Post(".*", WithBody);
  Listener->Put(".*", WithBody);
  Listener->Patch(".*", WithBody);
  Listener->Delete(".*", WithBody);
  Listener->Post(".*", WithoutBody);
  Listener->Put(".*", WithoutBody);
  Listener->Patch(".*", WithoutBody);
  Listener->Delete(".*", WithoutBody);
  Listener->Get(".*", WithoutBody);
  Listener->Options(".*", WithoutBody);
  // Answers the library makes itself (400, 404, 414) get the status page and end
  // the connection, whose request may not have been read to its end.
  httplib::Server::HandlerWithResponse StatusPageFiller = [](const httplib::Request &,
                                                             httplib::Response &Res) {
    if (CurrentConnection && !CurrentConnection->Handled)
      CurrentConnection->CloseAfter = true;
    if (CurrentConnection && CurrentConnection->HeadTooLarge) {
      Res.status = 431;
      Res.body.clear();
    }
    if (!Res.body.empty())
      return httplib::Server::HandlerResponse::Unhandled;
    Res.set_content(StatusPage(Res.status), DefaultContentType);
    return httplib::Server::HandlerResponse::Handled;
  };
  Listener->set_error_handler(StatusPageFiller);
  FHttpServer = std::move(Listener);
}

void THttpServer::Start() {
  assert(!FHttpServer && "Core.Http.Server: started twice");
  KeepAnswerMemory();
  CreateTlsContext();
  ConfigureListener();
  auto Bind = [&](const std::string &Host) {
    if (FPort != 0)
      return FHttpServer->bind_to_port(Host, FPort);
    int Bound = FHttpServer->bind_to_any_port(Host);
    if (Bound > 0)
      FPort = Bound;
    return Bound > 0;
  };
  bool Bound = !FBindAddress.empty() ? Bind(FBindAddress)
               : FLocalOnly          ? Bind("127.0.0.1")
                                     : (Bind("::") || Bind("0.0.0.0"));
  if (!Bound) {
    int Error = errno;
    FHttpServer.reset();
    throw std::runtime_error(
        Format("Could not bind HTTP port %d: %s", FPort, std::strerror(Error)));
  }
  // The library listens with a backlog of 5; a burst of consoles should queue.
  ::listen(static_cast<TListener &>(*FHttpServer).ListenSocket(), SOMAXCONN);
  FListenThread = std::thread([this] { FHttpServer->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!FHttpServer->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  try {
    if (FDiscovery)
      FUdpServer = std::make_unique<TDiscoveryListener>(FLocalOnly, FPort);
  } catch (...) {
    Stop();
    throw;
  }
}

void THttpServer::Stop() {
  if (FThrottle)
    FThrottle->Stop();
  if (FHttpServer) {
    FHttpServer->stop();
    ShutdownAcceptedSockets(FPort);
    if (FListenThread.joinable())
      FListenThread.join();
    FHttpServer.reset();
  }
  FUdpServer.reset();
}

bool THttpServer::Admit(const httplib::Request &Req, httplib::Response &Res) {
  try {
    AdmitOrRaise(Req);
    return true;
  } catch (const ECoreHttpException &E) {
    if (E.what() == std::string(UnsupportedScheme)) {
      Res.status = 401;
      Res.set_header("WWW-Authenticate", Format("Basic realm=\"%s\"", FLoginAnswer.Realm.c_str()));
      Res.set_content(UnsupportedScheme, DefaultContentType);
    } else {
      FillRefusal(Res, E);
    }
  } catch (const std::exception &E) {
    Res.status = 500;
    Res.set_content(E.what(), DefaultContentType);
  }
  return false;
}

void THttpServer::AdmitOrRaise(const httplib::Request &Req) {
  std::string Authorization = Req.get_header_value("Authorization");
  std::string Scheme = Authorization.substr(0, Authorization.find(' '));
  if (Req.has_header("Authorization") && strcasecmp(Scheme.c_str(), "Basic") != 0)
    RaiseHttpError(401, UnsupportedScheme);

  THttpMethod Method;
  if (Req.method == "GET" && (FMethods & hmGet))
    Method = hmGet;
  else if (Req.method == "POST" && (FMethods & hmPost))
    Method = hmPost;
  else
    RaiseHttpError(405, "Method not allowed");
  // Decided from the head, before a hash is spent on the login.
  if (Req.get_header_value<uint64_t>("Content-Length") > FLimits.MaxBodySize)
    RaiseHttpError(413, "Payload Too Large");
  if (FLoginMethods != 0)
    CheckLogin(Req, Method);
}

void THttpServer::CheckLogin(const httplib::Request &Req, THttpMethod Method) {
  TConnection &Connection = *CurrentConnection;
  if (!Req.has_header("Authorization"))
    RaiseHttpError(401, FLoginAnswer.Realm);
  const std::string Address = Connection.RemoteAddress();
  CheckRemoteAccess(Address);

  const auto Waiting = TClock::now();
  bool Turn;
  {
    // Waiting for its turn, the connection holds no worker and may be evicted.
    TParkedWorker Parked(*FWorkers);
    Turn = FThrottle->WaitTurn(Address, Connection.Evicted);
  }
  if (!Turn)
    RaiseHttpError(403, "Forbidden");
  Connection.ExtendDeadline(TClock::now() - Waiting);
  std::string User, Password;
  bool Accepted = false;
  try {
    std::string Authorization = Req.get_header_value("Authorization");
    size_t Start = Authorization.find_first_not_of(' ', Authorization.find(' '));
    std::string Encoded = Start == std::string::npos ? "" : Authorization.substr(Start);
    Accepted = DecodeBasicCredentials(Encoded, User, Password) &&
               (Method == hmGet ? CheckGetLogin(User, Password) : CheckPostLogin(User, Password));
  } catch (...) {
    FThrottle->Release(Address);
    throw;
  }
  if (!Accepted) {
    FThrottle->Failed(Address);
    int Held = 0;
    if (FFailureReports.Pass(Address, FLimits.LoginLogInterval, Held))
      ReportLoginFailures(Address, Held + 1);
    if (FLoginAnswer.RefusedStatus == 401)
      RaiseHttpError(401, FLoginAnswer.Realm);
    RaiseHttpError(403, "Forbidden");
  }
  FThrottle->Succeeded(Address);
  Connection.User = User;
  Connection.Password = Password;
}

void THttpServer::HandleRequest(const httplib::Request &Req, httplib::Response &Res,
                                const httplib::ContentReader *Reader) {
  CurrentConnection->Handled = true;
  Res.status = 200;
  try {
    if (!CurrentConnection->Admitted && !Admit(Req, Res)) {
      SkipBody(Req, Reader, Res);
      return;
    }
    std::string Body;
    if (Reader && HasBody(Req)) {
      bool Fits = true;
      bool Complete = (*Reader)([&](const char *Data, size_t Length) {
        Fits = Body.size() + Length <= FLimits.MaxBodySize;
        if (Fits)
          Body.append(Data, Length);
        return Fits;
      });
      if (!Fits)
        RaiseHttpError(413, "Payload Too Large");
      if (!Complete)
        RaiseHttpError(400, "Bad Request");
    }
    ServeRequest(Req, std::move(Body), Res);
    // A body where none is read (GET) would be taken for the next request.
    if (!Reader && HasBody(Req))
      CloseAfterAnswer(Res);
    return;
  } catch (const ECoreHttpException &E) {
    FillRefusal(Res, E);
  } catch (const std::exception &E) {
    Res.status = 500;
    Res.set_content(E.what(), DefaultContentType);
  } catch (...) {
    Res.status = 500;
    Res.set_content("Unknown error", DefaultContentType);
  }
  // A failed request may have left its body half read.
  if (Res.status == 400 || Res.status == 413)
    CloseAfterAnswer(Res);
}

void THttpServer::ServeRequest(const httplib::Request &Req, std::string Body,
                               httplib::Response &Res) {
  const THttpMethod Method = Req.method == "GET" ? hmGet : hmPost;
  THttpRequest Request;
  Request.URI = Req.target;
  Request.Document = Req.path;
  Request.RemoteIP = Req.remote_addr;
  Request.Accept = Req.get_header_value("Accept");
  Request.Params.insert(Req.params.begin(), Req.params.end());
  if (Method == hmPost)
    Request.PostStream = std::move(Body);
  CurrentConnection->SetPhase(TConnection::phServing);
  Request.UserName = CurrentConnection->User;
  Request.Password = CurrentConnection->Password;
  THttpResponse Response;

  if (Method == hmGet)
    DoGet(Request, Response);
  else
    DoPost(Request, Response);

  Res.status = 200;
  Res.body = std::move(Response.ContentStream);
  Res.set_header("Content-Type",
                 Response.ContentType.empty() ? DefaultContentType : Response.ContentType);
}
