#include "Core.Http.Server.h"

#include "Common.Types.h"
#include "IPUtil.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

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
  case 500:
    return "Internal Server Error";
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

// The library's listener, with access to its socket for a longer backlog.
class TListener : public httplib::Server {
public:
  int ListenSocket() const { return svr_sock_; }
};

} // namespace

// Serves every connection on a thread of its own, so that a console that keeps
// its connection open never holds up another one. Only a flood beyond
// MaxConnections waits (in the kernel's backlog) until a connection ends.
class TConnectionThreads : public httplib::TaskQueue {
public:
  TConnectionThreads(std::shared_ptr<std::atomic<int>> Active, int MaxConnections)
      : FActive(std::move(Active)), FMaxConnections(MaxConnections) {}

  void enqueue(std::function<void()> Task) override {
    std::unique_lock<std::mutex> Lock(FMutex);
    FChanged.wait(Lock, [&] { return FRunning < FMaxConnections; });
    ++FRunning;
    FActive->store(FRunning);
    Lock.unlock();
    auto Shared = std::make_shared<std::function<void()>>(std::move(Task));
    try {
      std::thread([this, Shared] {
        (*Shared)();
        *Shared = nullptr;
        Finished();
      }).detach();
    } catch (const std::system_error &) {
      // No thread to be had (a task limit): serve this connection on the
      // accept thread rather than end the listener.
      (*Shared)();
      Finished();
    }
  }

  // The library calls this after its accept loop has ended; connections notice
  // the closed listener between requests.
  void shutdown() override {
    std::unique_lock<std::mutex> Lock(FMutex);
    FChanged.wait(Lock, [&] { return FRunning == 0; });
  }

private:
  void Finished() {
    std::lock_guard<std::mutex> Guard(FMutex);
    --FRunning;
    FActive->store(FRunning);
    FChanged.notify_all();
  }

  std::shared_ptr<std::atomic<int>> FActive;
  int FMaxConnections;
  std::mutex FMutex;
  std::condition_variable FChanged;
  int FRunning = 0;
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

THttpServer::THttpServer() : FActive(std::make_shared<std::atomic<int>>(0)) {}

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
  FKeepAliveTimeout = KeepAliveSeconds;
  FReadTimeout = Read;
}

int THttpServer::ActiveConnections() const {
  return FActive->load();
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

void THttpServer::ConfigureListener() {
  auto Listener = std::make_unique<TListener>();
  auto Active = FActive;
  int MaxConnections = FMaxConnections;
  Listener->new_task_queue = [Active, MaxConnections] {
    return new TConnectionThreads(Active, MaxConnections);
  };
  // The library's default adds SO_REUSEPORT, which would let a second agent bind
  // the same port silently; a port in use must fail the start instead.
  Listener->set_socket_options([](socket_t Socket) {
    int On = 1, Off = 0;
    ::setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
    int Domain = 0;
    socklen_t Length = sizeof Domain;
    if (::getsockopt(Socket, SOL_SOCKET, SO_DOMAIN, &Domain, &Length) == 0 && Domain == AF_INET6)
      ::setsockopt(Socket, IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof Off);
  });
  Listener->set_keep_alive_max_count(FKeepAlive ? 1000000 : 1);
  Listener->set_keep_alive_timeout(FKeepAliveTimeout);
  time_t Seconds = FReadTimeout.count() / 1000, Micros = FReadTimeout.count() % 1000 * 1000;
  Listener->set_read_timeout(Seconds, Micros);
  Listener->set_write_timeout(Seconds, Micros);
  Listener->set_payload_max_length(MaxBodySize);
  // Answers go out in two writes (head, body); without this a keep-alive client
  // waits for the delayed ACK on every request.
  Listener->set_tcp_nodelay(true);

  auto Handler = [this](const httplib::Request &Req, httplib::Response &Res) {
    HandleRequest(Req, Res);
  };
  Listener->Post(".*", Handler);
  Listener->Get(".*", Handler);
  Listener->Put(".*", Handler);
  Listener->Patch(".*", Handler);
  Listener->Delete(".*", Handler);
  Listener->Options(".*", Handler);
  // Answers the library makes itself (400, 404, 413, 414) get the status page.
  httplib::Server::HandlerWithResponse StatusPageFiller = [](const httplib::Request &,
                                                             httplib::Response &Res) {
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
  ConfigureListener();
  auto Bind = [&](const std::string &Host) {
    if (FPort != 0)
      return FHttpServer->bind_to_port(Host, FPort);
    int Bound = FHttpServer->bind_to_any_port(Host);
    if (Bound > 0)
      FPort = Bound;
    return Bound > 0;
  };
  bool Bound = FLocalOnly ? Bind("127.0.0.1") : (Bind("::") || Bind("0.0.0.0"));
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
    FUdpServer = std::make_unique<TDiscoveryListener>(FLocalOnly, FPort);
  } catch (...) {
    Stop();
    throw;
  }
}

void THttpServer::Stop() {
  if (FHttpServer) {
    FHttpServer->stop();
    ShutdownAcceptedSockets(FPort);
    if (FListenThread.joinable())
      FListenThread.join();
    FHttpServer.reset();
  }
  FUdpServer.reset();
}

void THttpServer::HandleRequest(const httplib::Request &Req, httplib::Response &Res) {
  Res.status = 200;
  try {
    ServeRequest(Req, Res);
  } catch (const ECoreHttpException &E) {
    Res.status = E.StatusCode();
    switch (E.StatusCode()) {
    case 302:
      Res.set_header("Location", E.what());
      Res.set_content("", DefaultContentType);
      break;
    case 401:
      Res.set_header("WWW-Authenticate", Format("Basic realm=\"%s\"", E.what()));
      Res.set_content(StatusPage(401), DefaultContentType);
      break;
    case 403:
    case 404:
      Res.set_content(E.what(), DefaultContentType);
      break;
    default:
      Res.set_content(StatusPage(E.StatusCode()), DefaultContentType);
    }
  } catch (const std::exception &E) {
    Res.status = 500;
    Res.set_content(E.what(), DefaultContentType);
  } catch (...) {
    Res.status = 500;
    Res.set_content("Unknown error", DefaultContentType);
  }
}

void THttpServer::ServeRequest(const httplib::Request &Req, httplib::Response &Res) {
  bool HasAuthorization = Req.has_header("Authorization");
  std::string Authorization = Req.get_header_value("Authorization");
  std::string Scheme = Authorization.substr(0, Authorization.find(' '));
  if (HasAuthorization && strcasecmp(Scheme.c_str(), "Basic") != 0) {
    Res.status = 401;
    Res.set_header("WWW-Authenticate", Format("Basic realm=\"%s\"", LoginRealm));
    Res.set_content("Unsupported authorization scheme.", DefaultContentType);
    return;
  }

  THttpMethod Method;
  if (Req.method == "GET" && (FMethods & hmGet))
    Method = hmGet;
  else if (Req.method == "POST" && (FMethods & hmPost))
    Method = hmPost;
  else
    RaiseHttpError(405, "Method not allowed");

  THttpRequest Request;
  Request.URI = Req.target;
  Request.Document = Req.path;
  Request.RemoteIP = Req.remote_addr;
  Request.Params.insert(Req.params.begin(), Req.params.end());
  if (Method == hmPost)
    Request.PostStream = Req.body;
  THttpResponse Response;

  std::string User = Req.get_param_value("user");
  std::string Password = Req.get_param_value("pass");
  if (FLoginMethods != 0) {
    if (!HasAuthorization && User.empty())
      RaiseHttpError(401, LoginRealm);
    if (HasAuthorization) {
      size_t Start = Authorization.find_first_not_of(' ', Scheme.size());
      std::string Encoded = Start == std::string::npos ? "" : Authorization.substr(Start);
      if (!DecodeBasicCredentials(Encoded, User, Password))
        RaiseHttpError(403, "Forbidden");
    }
    bool Accepted =
        Method == hmGet ? CheckGetLogin(User, Password) : CheckPostLogin(User, Password);
    if (!Accepted)
      RaiseHttpError(403, "Forbidden");
    Request.UserName = User;
    Request.Password = Password;
  }

  if (Method == hmGet)
    DoGet(Request, Response);
  else
    DoPost(Request, Response);

  Res.status = 200;
  Res.body = std::move(Response.ContentStream);
  Res.set_header("Content-Type",
                 Response.ContentType.empty() ? DefaultContentType : Response.ContentType);
}
