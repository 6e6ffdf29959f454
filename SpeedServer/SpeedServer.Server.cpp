#include "SpeedServer.Server.h"
#include "SpeedServer.Connection.h"
#include "SpeedServer.Pacer.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <sys/socket.h>
#include <thread>

namespace {
// One shared block of zeros feeds every download; 256 KiB keeps the number of
// writes low without holding more memory than a socket buffer.
constexpr size_t ZeroBlockSize = 256 * 1024;
const char ZeroBlock[ZeroBlockSize] = {};

// An upload is read in pieces of this size (or of 10 ms at the rate): one recv each.
constexpr size_t UploadPieceSize = 256 * 1024;

const char *UsageText = "Use GET /__down?bytes=N or POST /__up.\n";

void SetError(httplib::Response &Response, int Status, const std::string &Text) {
  Response.status = Status;
  Response.set_content(Text + "\n", "text/plain");
}

void CheckReadable(const std::string &Path, const char *What) {
  std::ifstream File(Path);
  if (!File)
    throw ESpeedServerError(std::string("cannot read the ") + What + " file '" + Path + "'");
}

// The library's listening socket, which it keeps to itself.
struct TListenSocket : httplib::Server {
  static int Of(httplib::Server &Server) { return Server.*(&TListenSocket::svr_sock_); }
};

// Reads the Length bytes of an upload body straight from the connection and drops
// them. False when the client went away or stalled before the end.
bool DropBody(TConnectionStream &Stream, uint64_t Length, TPacer &Pacer, uint64_t &Received) {
  const size_t Piece = Pacer.PieceSize(UploadPieceSize);
  std::unique_ptr<char[]> Buffer(new char[Piece]);
  while (Received < Length) {
    ssize_t Got = Stream.read(Buffer.get(), size_t(std::min<uint64_t>(Piece, Length - Received)));
    if (Got <= 0)
      return false;
    Received += uint64_t(Got);
    Pacer.Pace(size_t(Got));
  }
  return true;
}

bool ParsePort(const std::string &Text, int &Port) {
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Port);
  return Error == std::errc() && End == Text.data() + Text.size() && Port >= 0 && Port <= 65535;
}
} // namespace

TListenAddress ParseListenAddress(const std::string &Text) {
  auto Fail = [&Text]() -> TListenAddress {
    throw ESpeedServerError("invalid listen address '" + Text +
                            "': expected ADDR:PORT or [IPv6]:PORT with a port from 0 to 65535");
  };
  TListenAddress Result;
  std::string PortText;
  if (!Text.empty() && Text.front() == '[') {
    auto Close = Text.find(']');
    if (Close == std::string::npos || Close + 1 >= Text.size() || Text[Close + 1] != ':')
      return Fail();
    Result.Host = Text.substr(1, Close - 1);
    PortText = Text.substr(Close + 2);
  } else {
    auto Colon = Text.rfind(':');
    if (Colon == std::string::npos || Text.find(':') != Colon)
      return Fail();
    Result.Host = Text.substr(0, Colon);
    PortText = Text.substr(Colon + 1);
  }
  if (Result.Host.empty() || !ParsePort(PortText, Result.Port))
    return Fail();
  return Result;
}

uint64_t ParseTransferBytes(const std::string &Text, uint64_t Max) {
  uint64_t Value = 0;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size() || Value > Max)
    throw ESpeedServerError("bytes must be a whole number from 0 to " + std::to_string(Max) +
                            ", got '" + Text + "'");
  return Value;
}

uint64_t ParseRateBytesPerSecond(const std::string &MegabitsText) {
  double Megabits = 0;
  auto [End, Error] =
      std::from_chars(MegabitsText.data(), MegabitsText.data() + MegabitsText.size(), Megabits);
  if (MegabitsText.empty() || Error != std::errc() ||
      End != MegabitsText.data() + MegabitsText.size() || !std::isfinite(Megabits) ||
      Megabits < 0 || Megabits > 1e6)
    throw ESpeedServerError("rate must be megabits per second from 0 (no limit) to 1000000, got '" +
                            MegabitsText + "'");
  if (Megabits > 0 && Megabits * 1e6 / 8 < 1)
    throw ESpeedServerError("rate '" + MegabitsText + "' is below one byte per second");
  return uint64_t(std::llround(Megabits * 1e6 / 8));
}

TSpeedServer::TSpeedServer(const TListenAddress &Address, const std::string &CertFile,
                           const std::string &KeyFile, uint64_t RateBytesPerSecond,
                           TSpeedServerLimits Limits)
    : FRateBytesPerSecond(RateBytesPerSecond), FLimits(Limits) {
  if (CertFile.empty() != KeyFile.empty())
    throw ESpeedServerError("HTTPS needs both --cert and --key");
  if (!CertFile.empty()) {
    CheckReadable(CertFile, "certificate");
    CheckReadable(KeyFile, "key");
    FServer = std::make_unique<httplib::SSLServer>(CertFile.c_str(), KeyFile.c_str());
    FSecure = true;
  } else {
    FServer = std::make_unique<TPlainHttpServer>();
  }
  if (!FServer->is_valid())
    throw ESpeedServerError("cannot load the certificate '" + CertFile + "' with the key '" +
                            KeyFile + "'");
  Route();
  FPort = Address.Port;
  bool Bound = Address.Port == 0 ? (FPort = FServer->bind_to_any_port(Address.Host)) > 0
                                 : FServer->bind_to_port(Address.Host, Address.Port);
  if (!Bound)
    throw ESpeedServerError("cannot listen on " + Address.Host + ":" +
                            std::to_string(Address.Port) + ": " + std::strerror(errno));
  // The library listens with a backlog of 5: a burst of clients would wait for
  // the kernel's SYN retries, seconds each.
  ::listen(TListenSocket::Of(*FServer), SOMAXCONN);
}

TSpeedServer::~TSpeedServer() = default;

void TSpeedServer::Route() {
  // A speed test runs its whole series over one connection.
  FServer->set_keep_alive_max_count(1000000);
  FServer->set_tcp_nodelay(true);
  // Slow links stall a write for a while when the receiver's window is full.
  FServer->set_read_timeout(30);
  FServer->set_write_timeout(30);

  FServer->set_read_timeout(FLimits.ReadTimeoutSeconds);
  const int Threads = FLimits.Threads;
  FServer->new_task_queue = [Threads] { return new httplib::ThreadPool(size_t(Threads)); };

  // A rate-limited upload is read slowly; a small receive buffer keeps the
  // sender's acknowledged bytes close to what the server has read, as on a real
  // link of that speed (about 20 ms of data; accepted sockets inherit it).
  int ReceiveBuffer = FRateBytesPerSecond > 0
                          ? int(std::clamp<uint64_t>(FRateBytesPerSecond / 50, 32 * 1024, 4 << 20))
                          : 0;
  FServer->set_socket_options([ReceiveBuffer](int Socket) {
    // SO_REUSEADDR only: the library's SO_REUSEPORT would let a second server
    // share a port that is already in use.
    int Yes = 1;
    ::setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &Yes, sizeof Yes);
    if (ReceiveBuffer > 0)
      ::setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer);
  });

  FServer->Get("/__down", [this](const httplib::Request &Request, httplib::Response &Response) {
    if (!Request.has_param("bytes"))
      return SetError(Response, 400, "missing query parameter 'bytes'");
    uint64_t Bytes = 0;
    try {
      Bytes = ParseTransferBytes(Request.get_param_value("bytes"), FLimits.MaxBytes);
    } catch (const ESpeedServerError &E) {
      return SetError(Response, 400, E.what());
    }
    if (!BeginTransfer(Request.remote_addr))
      return RefuseTransfer(Request, Response);
    auto Pacer = std::make_shared<TPacer>(FRateBytesPerSecond);
    // The body is sent after the handler returns; the transfer counts until the
    // library releases the provider, whether it finished or not.
    Response.set_content_provider(
        Bytes, "application/octet-stream",
        [Pacer](size_t, size_t Length, httplib::DataSink &Sink) {
          size_t Piece = Pacer->PieceSize(std::min(Length, ZeroBlockSize));
          if (!Sink.write(ZeroBlock, Piece))
            return false;
          Pacer->Pace(Piece);
          return true;
        },
        [this, Address = Request.remote_addr](bool) { EndTransfer(Address); });
  });

  FServer->Post("/__up", [this](const httplib::Request &Request, httplib::Response &Response,
                                const httplib::ContentReader &Reader) {
    std::optional<uint64_t> Length;
    if (Request.has_header("Content-Length")) {
      try {
        Length = ParseTransferBytes(Request.get_header_value("Content-Length"), FLimits.MaxBytes);
      } catch (const ESpeedServerError &) {
        return SetError(Response, 413,
                        "upload body larger than " + std::to_string(FLimits.MaxBytes) + " bytes");
      }
    }
    if (!BeginTransfer(Request.remote_addr))
      return RefuseTransfer(Request, Response);
    std::shared_ptr<void> Counted(nullptr,
                                  [this, &Request](void *) { EndTransfer(Request.remote_addr); });
    uint64_t Received = 0;
    TPacer Pacer(FRateBytesPerSecond);
    const uint64_t Max = FLimits.MaxBytes;
    // A plain-HTTP body of known length is read past the library, in large pieces;
    // a chunked one, and any over HTTPS, through the library's reader.
    TConnectionStream *Stream = TPlainHttpServer::CurrentStream();
    if (Stream && Length && !Request.has_header("Transfer-Encoding")) {
      // As the library's reader answers a body that broke off.
      if (!DropBody(*Stream, *Length, Pacer, Received))
        Response.status = 400;
    } else {
      bool Complete = Reader([&Received, &Pacer, Max](const char *, size_t Piece) {
        Received += Piece;
        Pacer.Pace(Piece);
        return Received <= Max;
      });
      if (!Complete && Received > Max)
        return SetError(Response, 413, "upload body larger than " + std::to_string(Max) + " bytes");
    }
    Response.set_content("{\"received\":" + std::to_string(Received) + "}\n", "application/json");
  });

  FServer->set_error_handler([](const httplib::Request &, httplib::Response &Response) {
    if (Response.body.empty())
      Response.set_content(UsageText, "text/plain");
  });
}

bool TSpeedServer::BeginTransfer(const std::string &Address) {
  std::lock_guard Lock(FTransfersLock);
  int &Running = FTransfers[Address];
  if (Running >= FLimits.TransfersPerAddress) {
    if (Running == 0)
      FTransfers.erase(Address);
    return false;
  }
  ++Running;
  return true;
}

void TSpeedServer::RefuseTransfer(const httplib::Request &Request, httplib::Response &Response) {
  SetError(Response, 429,
           "too many transfers from " + Request.remote_addr + " at once (at most " +
               std::to_string(FLimits.TransfersPerAddress) + ")");
}

void TSpeedServer::EndTransfer(const std::string &Address) {
  std::lock_guard Lock(FTransfersLock);
  auto Found = FTransfers.find(Address);
  if (Found != FTransfers.end() && --Found->second <= 0)
    FTransfers.erase(Found);
}

bool TSpeedServer::Run() {
  FRunEntered.store(true);
  if (FStopAsked.load()) {
    FRunEnded.store(true);
    return true;
  }
  const bool Result = FServer->listen_after_bind();
  FRunEnded.store(true);
  return Result;
}

// The library's stop() does nothing until its accept loop runs: a stop that comes
// between the start of Run and that moment (a SIGTERM right after the start) waits
// for it instead of being lost.
void TSpeedServer::Stop() {
  FStopAsked.store(true);
  if (!FRunEntered.load())
    return; // Run sees the request
  while (!FServer->is_running() && !FRunEnded.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  FServer->stop();
}
