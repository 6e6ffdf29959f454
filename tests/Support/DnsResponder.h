#pragma once

// A DNS server for tests, written from the wire format (RFC 1035): it listens on one
// address (IPv4 or IPv6) and port for UDP and TCP and answers every question as its mode
// says.
//
//   TDnsResponder Server("127.0.0.2");           // a free port, chosen by the kernel
//   Server.SetMode(TDnsResponder::TMode::ServFail);
//   ... point a resolv.conf at 127.0.0.2, ask at Server.Port() ...
//   Server.Names();                              // every name asked so far

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TDnsResponder {
public:
  enum class TMode {
    NoError,  // an A record, 192.0.2.1
    NxDomain, // no such name
    ServFail,
    Refused,
    Silent,   // reads the question and says nothing
    Truncate, // UDP: an empty answer with TC set; TCP: as NoError
  };

  // Port 0: one the kernel chooses for UDP that is free for TCP too. Throws
  // std::system_error when the address or port cannot be bound.
  explicit TDnsResponder(const std::string &Address, int Port = 0);
  ~TDnsResponder();
  TDnsResponder(const TDnsResponder &) = delete;
  TDnsResponder &operator=(const TDnsResponder &) = delete;

  const std::string &Address() const { return FAddress; }
  int Port() const { return FPort; }
  void SetMode(TMode Mode) { FMode.store(Mode); }
  // The names of the questions received, in order (UDP and TCP).
  std::vector<std::string> Names() const;
  // Questions received over TCP.
  int TcpQuestions() const { return FTcpQuestions.load(); }
  // DNS messages' bytes received and sent (without UDP, TCP and IP headers).
  int64_t BytesReceived() const { return FBytesIn.load(); }
  int64_t BytesSent() const { return FBytesOut.load(); }

private:
  void Serve();
  void ServeDatagram();
  void ServeStream(int Fd, std::string &Buffer);
  // The reply to Query in the present mode; empty for none.
  std::string Reply(const std::string &Query, bool OverTcp);

  std::string FAddress;
  int FPort = 0;
  int FUdp = -1, FTcp = -1;
  int FWake[2] = {-1, -1};
  std::atomic<TMode> FMode{TMode::NoError};
  std::atomic<int> FTcpQuestions{0};
  std::atomic<int64_t> FBytesIn{0}, FBytesOut{0};
  mutable std::mutex FLock;
  std::vector<std::string> FNames; // under FLock
  std::thread FThread;
};
