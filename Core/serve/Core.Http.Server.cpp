#include "Core.Http.Server.h"

#include "Common.Types.h"
#include "Core.Http.Connection.h"
#include "Core.Http.Workers.h"

#include <httplib.h>

#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>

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

// The library's listener, serving each connection through a TConnection.
class TListener : public httplib::Server {
public:
  TListener(const TServerLimits &Limits, TAddressCounter &Addresses, TLoginThrottle &Throttle,
            SSL_CTX *Tls, bool KeepAlive)
      : FLimits(Limits), FAddresses(Addresses), FThrottle(Throttle), FTls(Tls),
        FKeepAlive(KeepAlive), FRegistry(Limits.Connections, Limits.TrustedConnections) {}
  int ListenSocket() const { return svr_sock_; }
  void EvictAll() { FRegistry.EvictAll(); }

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
    const std::string Page = HttpStatusPage(431);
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

} // namespace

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

void THttpServer::CheckBodyLogin(const std::function<bool()> &Check) {
  TConnection &Connection = *CurrentConnection;
  // While it waits for its turn, the connection may be ended to make room.
  Connection.SetPhase(TConnection::phReceiving);
  try {
    FAdmission->CheckInTurn(Check);
  } catch (...) {
    Connection.SetPhase(TConnection::phServing);
    throw;
  }
  Connection.SetPhase(TConnection::phServing);
}

void THttpServer::ReportLoginFailures(const std::string &, int) {}

int THttpServer::FramingRefusal(const httplib::Request &Req) {
  return THttpAdmission::FramingRefusal(Req);
}

void THttpServer::ConfigureListener() {
  FAddresses = std::make_unique<TAddressCounter>(FLimits.ConnectionsPerAddress);
  FOwnsThrottle = !FThrottle;
  if (FOwnsThrottle)
    FThrottle = std::make_shared<TLoginThrottle>(FLimits);
  auto Listener =
      std::make_unique<TListener>(FLimits, *FAddresses, *FThrottle, FTlsContext.get(), FKeepAlive);
  // Workers beyond the connection limit: a new connection needs its own to make
  // room by ending an old one.
  FWorkers = std::make_shared<TWorkers>(FLimits.Connections + 64);
  auto Workers = FWorkers;
  THttpLoginChecks &Checks = *this;
  FAdmission = std::make_unique<THttpAdmission>(
      FLimits, TAdmissionRules{FMethods, FLoginMethods, FLoginAnswer}, Checks, *FThrottle,
      *FWorkers);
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
  if (!FAnswerHeaders.empty())
    Listener->set_default_headers(httplib::Headers(FAnswerHeaders.begin(), FAnswerHeaders.end()));
  SetRefusalHandlers(*Listener);
  SetRoutes(*Listener);
  FHttpServer = std::move(Listener);
}

void THttpServer::SetRefusalHandlers(httplib::Server &Listener) {
  // A client that waits for "100 Continue" before its body learns of a refusal
  // without sending it.
  Listener.set_expect_100_continue_handler(
      [this](const httplib::Request &Req, httplib::Response &Res) {
        if (int Status = FramingRefusal(Req)) {
          Res.status = Status;
          Res.set_content(HttpStatusPage(Status), DefaultContentType);
          CloseAfterAnswer(Res);
          return Status;
        }
        if (!FAdmission->Admit(Req, Res)) {
          // The client may send its body anyway.
          CloseAfterAnswer(Res);
          return Res.status;
        }
        CurrentConnection->Admitted = true;
        return 100;
      });
  // Framing that the library would read its own way is refused before any body.
  Listener.set_pre_routing_handler([](const httplib::Request &Req, httplib::Response &Res) {
    int Status = FramingRefusal(Req);
    if (Status == 0)
      return httplib::Server::HandlerResponse::Unhandled;
    CurrentConnection->Handled = true;
    Res.status = Status;
    Res.set_content(HttpStatusPage(Status), DefaultContentType);
    CloseAfterAnswer(Res);
    return httplib::Server::HandlerResponse::Handled;
  });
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
    Res.set_content(HttpStatusPage(Res.status), DefaultContentType);
    return httplib::Server::HandlerResponse::Handled;
  };
  Listener.set_error_handler(StatusPageFiller);
}

void THttpServer::SetRoutes(httplib::Server &Listener) {
  auto WithBody = [this](const httplib::Request &Req, httplib::Response &Res,
                         const httplib::ContentReader &Reader) {
    HandleRequest(Req, Res, &Reader);
  };
  auto WithoutBody = [this](const httplib::Request &Req, httplib::Response &Res) {
    HandleRequest(Req, Res, nullptr);
  };
  Listener.Post(".*", WithBody);
  Listener.Put(".*", WithBody);
  Listener.Patch(".*", WithBody);
  Listener.Delete(".*", WithBody);
  Listener.Post(".*", WithoutBody);
  Listener.Put(".*", WithoutBody);
  Listener.Patch(".*", WithoutBody);
  Listener.Delete(".*", WithoutBody);
  Listener.Get(".*", WithoutBody);
  Listener.Options(".*", WithoutBody);
}

void THttpServer::Start() {
  assert(!FHttpServer && "Core.Http.Server: started twice");
  KeepAnswerMemory();
  FTlsContext = CreateServerTlsContext(FTlsCert, FTlsKey, FPurpose);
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
  if (FThrottle && FOwnsThrottle)
    FThrottle->Stop();
  if (FHttpServer) {
    FHttpServer->stop();
    ShutdownAcceptedSockets(FPort);
    // A login waiting in a back-off shared with another listener, which goes on.
    static_cast<TListener &>(*FHttpServer).EvictAll();
    if (FListenThread.joinable())
      FListenThread.join();
    FHttpServer.reset();
  }
  FUdpServer.reset();
}

void THttpServer::HandleRequest(const httplib::Request &Req, httplib::Response &Res,
                                const httplib::ContentReader *Reader) {
  CurrentConnection->Handled = true;
  Res.status = 200;
  try {
    if (!CurrentConnection->Admitted && !FAdmission->Admit(Req, Res)) {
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
    FAdmission->FillRefusal(Res, E);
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
  Request.Host = Req.get_header_value("Host");
  Request.Origin = Req.get_header_value("Origin");
  Request.FetchSite = Req.get_header_value("Sec-Fetch-Site");
  Request.Cookie = Req.get_header_value("Cookie");
  Request.ContentType = Req.get_header_value("Content-Type");
  Request.Secure = FTlsContext != nullptr;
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

  Res.status = Response.Status;
  for (const auto &[Name, Value] : Response.Headers)
    Res.headers.emplace(Name, Value);
  Res.body = std::move(Response.ContentStream);
  Res.set_header("Content-Type",
                 Response.ContentType.empty() ? DefaultContentType : Response.ContentType);
}
