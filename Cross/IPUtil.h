#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

// Blocking ICMP echo ("ping") to a numeric address. One echo request with a fixed
// 32-byte payload is sent and the call waits up to TimeoutMs for the matching reply.
// True only for a successful echo reply; every failure (time-out, unreachable,
// no socket) is false and nothing is thrown. RoundTrip is in whole milliseconds,
// Ttl is the reply's IPv4 TTL (always 0 for IPv6); both are meaningful only when
// the result is true. Calls are re-entrant: each opens its own socket.
bool PingIPv4(const in_addr &Destination, uint32_t TimeoutMs, uint32_t &RoundTrip,
              uint8_t &Ttl) noexcept;
// SendError: 0 when the echo went out (whatever came back), else the errno of the
// socket or of sending it (EPERM, EACCES: not allowed; ENETUNREACH: no route).
bool PingIPv4(const in_addr &Destination, uint32_t TimeoutMs, uint32_t &RoundTrip, uint8_t &Ttl,
              int &SendError) noexcept;
bool PingIPv4(const in_addr &Destination, uint32_t TimeoutMs, uint32_t &RoundTrip) noexcept;
bool PingIPv6(const in6_addr &Destination, uint32_t TimeoutMs, uint32_t &RoundTrip,
              uint8_t &Ttl) noexcept;
bool PingIPv6(const in6_addr &Destination, uint32_t TimeoutMs, uint32_t &RoundTrip, uint8_t &Ttl,
              int &SendError) noexcept;
bool PingIPv6(const in6_addr &Destination, uint32_t TimeoutMs, uint32_t &RoundTrip) noexcept;

// The short host name (first label), at most 15 characters; empty when it cannot
// be read.
std::string GetLocalComputerName() noexcept;

// The Internet checksum of Data (RFC 1071), in network byte order.
uint16_t InternetChecksum(const uint8_t *Data, size_t Size);

// The 32 bytes every echo request carries.
inline constexpr char PingPayload[] = "abcdefghijklmnopqrstuvwabcdefghi";
inline constexpr size_t PingPayloadSize = sizeof(PingPayload) - 1;

// Which socket kind the pings use. Auto takes an ICMP datagram socket when
// net.ipv4.ping_group_range admits the caller and a raw socket otherwise; the
// other two force one kind (tests exercise both paths with them).
enum class TPingSocketKind { pskAuto, pskDatagram, pskRaw };
void SetPingSocketKind(TPingSocketKind Kind) noexcept;
TPingSocketKind GetPingSocketKind() noexcept;

// The round trip of an echo in ns: the difference of its realtime stamps, unless that
// lies outside 0 .. the monotonic time from before the send to after the receive (the
// wall clock was set in between), which is then taken instead.
int64_t BoundedRoundTripNs(int64_t StampElapsedNs, int64_t MonotonicElapsedNs) noexcept;

// Echoes over one socket per family, opened at the first echo of the family and kept
// for every later one, so that a pinger that runs for months needs no new descriptor
// for each echo (and still works when the process has run out of them). Each echo
// carries the socket's identifier and the next sequence number, and only the reply
// with both counts: a late reply to an earlier echo is passed over. SendError is as
// for PingIPv4; a socket that cannot be opened gives its errno (EPERM, EACCES, EMFILE,
// ENFILE, ENOMEM, ENOBUFS), and the next echo tries to open it again. For one thread.
class TPingSockets {
public:
  TPingSockets() = default;
  ~TPingSockets();
  TPingSockets(const TPingSockets &) = delete;
  TPingSockets &operator=(const TPingSockets &) = delete;

  // Domain is AF_INET (Destination an in_addr) or AF_INET6 (an in6_addr); ScopeId names
  // the interface of an IPv6 link-local destination (a router's fe80:: address).
  bool Ping(int Domain, const void *Destination, uint32_t TimeoutMs, uint32_t &RoundTrip,
            uint8_t &Ttl, int &SendError, uint32_t ScopeId = 0) noexcept;

private:
  struct TKept {
    int Fd = -1;
    bool Raw = false;
    TPingSocketKind Kind = TPingSocketKind::pskAuto;
    uint16_t Id = 0;
    uint16_t NextSeq = 0;
  };
  // 0 when the family's socket is open (now or since an earlier echo), else the errno.
  int Open(int Domain);

  TKept FKept[2]; // IPv4, IPv6
};

// A series of echoes to one address over one socket, for sampling latency several
// times a second: a request goes out without waiting for the replies to earlier
// ones. The session's identifier is its own, so the uptime monitor's echoes and
// other pingers never take its replies, nor it theirs. Round trips come from the
// kernel's timestamps, as with PingIPv4, but keep their fraction of a millisecond.
class TEchoSession {
public:
  // Address is an in_addr (AF_INET) or an in6_addr (AF_INET6); ScopeId the interface of
  // an IPv6 link-local one. Valid() is false when no ICMP socket may be opened.
  TEchoSession(int Family, const void *Address, uint32_t ScopeId = 0);
  ~TEchoSession();
  TEchoSession(const TEchoSession &) = delete;
  TEchoSession &operator=(const TEchoSession &) = delete;

  bool Valid() const { return FFd >= 0; }
  // The socket, for waiting on several sessions at once (then Receive with 0).
  int Handle() const { return FFd; }
  // Sends the next echo; false when it could not be sent.
  bool Send();
  // Waits up to TimeoutMs for the reply to any echo sent in the last MaxAgeMs; true
  // with its round trip. Replies to older echoes count as lost.
  bool Receive(int64_t TimeoutMs, double &RoundTripMs);

  static constexpr int64_t MaxAgeMs = 5000;

private:
  struct TSent {
    uint16_t Seq;
    uint32_t Key;       // the kernel's counter of the request's send timestamp
    int64_t SentNs;     // CLOCK_REALTIME before sendto
    int64_t StampNs;    // the kernel's send timestamp, 0 until known
    int64_t SentMonoNs; // CLOCK_MONOTONIC before sendto: ages, the bound of the round trip
  };
  void ReadSendStamps();
  void Forget(int64_t NowNs);

  int FFd = -1;
  int FDomain;
  bool FRaw = false;
  bool FIdKnown = false;
  uint16_t FId = 0;
  uint16_t FNextSeq = 0;
  uint32_t FNextKey = 0;
  unsigned char FAddress[16] = {};
  uint32_t FScopeId = 0;
  std::deque<TSent> FSent;
};
