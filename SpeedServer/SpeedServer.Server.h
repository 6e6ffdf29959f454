#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

// Largest body that GET /__down sends and POST /__up accepts (1 GiB), so that a
// mistyped query cannot keep the server streaming for hours; --max-bytes lowers it.
constexpr uint64_t MaxTransferBytes = uint64_t(1) << 30;

// What one client may take of the server.
struct TSpeedServerLimits {
  uint64_t MaxBytes = MaxTransferBytes; // largest transfer one request may ask for
  int TransfersPerAddress = 4;          // concurrent transfers of one client address
  // Connections served at once. A connection holds its thread while it sends its
  // request, so this must stay well above the slow or idle clients one expects.
  int Threads = 256;
  int ReadTimeoutSeconds = 10; // a request that stalls this long is dropped
};

class ESpeedServerError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TListenAddress {
  std::string Host;
  int Port = 0;
};

// "ADDR:PORT" or "[IPv6]:PORT"; port 0 picks a free port. Throws ESpeedServerError.
TListenAddress ParseListenAddress(const std::string &Text);

// The "bytes" query value of GET /__down: a decimal number from 0 to Max. Throws
// ESpeedServerError with the text sent back to the client.
uint64_t ParseTransferBytes(const std::string &Text, uint64_t Max = MaxTransferBytes);

// A rate limit in megabits per second ("100", "2.5"); 0 is no limit. Throws
// ESpeedServerError.
uint64_t ParseRateBytesPerSecond(const std::string &MegabitsText);

// Serves GET /__down?bytes=N (N zero bytes) and POST /__up (body read and
// discarded) over HTTP, or HTTPS when a certificate and key are given. With a
// rate, every transfer in either direction is held to it, like a link of that
// speed. A port that another program already listens on is refused.
class TSpeedServer {
public:
  TSpeedServer(const TListenAddress &Address, const std::string &CertFile,
               const std::string &KeyFile, uint64_t RateBytesPerSecond = 0,
               TSpeedServerLimits Limits = {});
  ~TSpeedServer();
  TSpeedServer(const TSpeedServer &) = delete;
  TSpeedServer &operator=(const TSpeedServer &) = delete;

  // The bound port (the chosen one when 0 was asked for).
  int Port() const { return FPort; }
  bool Secure() const { return FSecure; }
  // Serves until Stop; returns false when the listener failed.
  bool Run();
  // Safe from any thread, also before or while Run starts.
  void Stop();

private:
  void Route();
  // Counts a transfer of Address; false when that address has its share running.
  bool BeginTransfer(const std::string &Address);
  void EndTransfer(const std::string &Address);
  void RefuseTransfer(const httplib::Request &Request, httplib::Response &Response);

  std::unique_ptr<httplib::Server> FServer;
  uint64_t FRateBytesPerSecond = 0;
  TSpeedServerLimits FLimits;
  std::mutex FTransfersLock;
  std::map<std::string, int> FTransfers; // running transfers per client address
  int FPort = 0;
  bool FSecure = false;
  std::atomic<bool> FStopAsked{false};
  std::atomic<bool> FRunEntered{false};
  std::atomic<bool> FRunEnded{false};
};
