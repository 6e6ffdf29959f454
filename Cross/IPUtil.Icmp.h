#pragma once

// The pieces the ICMP echo pingers of IPUtil share: echo packets, their sockets and
// the reading of what comes back. Not for use outside Cross/IPUtil.*.

#include "IPUtil.h"

#include <linux/errqueue.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace IcmpWire {

inline constexpr uint8_t IcmpEchoRequest = 8;
inline constexpr uint8_t IcmpEchoReply = 0;
inline constexpr size_t IcmpHeaderSize = 8;
inline constexpr size_t Ip6HeaderSize = 40;
inline constexpr size_t ReplyBufferSize = 4096;

struct TEchoHeader {
  uint8_t Type;
  uint8_t Code;
  uint16_t Checksum;
  uint16_t Id;  // network byte order
  uint16_t Seq; // network byte order
};
static_assert(sizeof(TEchoHeader) == IcmpHeaderSize);

class TSocket {
public:
  explicit TSocket(int Fd) : FFd(Fd) {}
  ~TSocket() {
    if (FFd >= 0)
      ::close(FFd);
  }
  TSocket(const TSocket &) = delete;
  TSocket &operator=(const TSocket &) = delete;
  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }

private:
  int FFd;
};

// A datagram socket when allowed (or forced, see SetPingSocketKind), else a raw one.
// Raw tells which.
int OpenSocket(int Domain, int Protocol, bool &Raw);

// Raw sockets see every ICMP packet of the host, so the identifier must tell our
// echoes apart from other pingers' (other threads, other processes). Each call hands
// out its own, counting from a random start; the sequence number is random as well.
uint16_t NextIdentifier();
uint16_t RandomSequence();

int64_t ToNanoseconds(const timespec &Time);
int64_t RealtimeNow();
int64_t MonotonicNow();

// What one family needs to build, send and recognise an echo.
struct TFamily {
  int Domain;
  int Protocol;
  uint8_t RequestType;
  uint8_t ReplyType;
  bool Raw;
};

struct TEcho {
  uint16_t Id;
  uint16_t Seq;
};

// The family's request and reply types; Raw false.
TFamily FamilyOf(int Domain);

inline constexpr size_t EchoRequestSize = IcmpHeaderSize + PingPayloadSize;
// The echo request of Family with Echo's identifier and sequence and the payload of
// PingPayload. The kernel fills in the checksum of datagram sockets and of ICMPv6
// (RFC 3542); a raw IPv4 socket's is computed here.
void BuildEchoRequest(const TFamily &Family, const TEcho &Echo,
                      uint8_t (&Request)[EchoRequestSize]);
// To as the address of Destination (an in_addr for AF_INET, else an in6_addr); returns
// its size.
// ScopeId: the interface of an IPv6 link-local destination (0: none).
socklen_t EchoDestination(int Domain, const void *Destination, sockaddr_storage &To,
                          uint32_t ScopeId = 0);

// Whether the ICMP message Icmp (Size bytes) is the echo of Type with Echo's identifier
// and sequence and, when CheckPayload, the payload of PingPayload.
bool IsOurEcho(const uint8_t *Icmp, size_t Size, uint8_t Type, const TEcho &Echo,
               bool CheckPayload);

enum class TVerdict { vNotOurs, vReply, vError };

struct TReceived {
  const uint8_t *Data;
  size_t Size;
  const sockaddr_storage *From;
  uint8_t Ttl;
};

// IPv4 raw socket: the data starts with the IP header. An error message (RFC 792)
// quotes the IP header and the first 8 bytes of the datagram that caused it.
TVerdict ClassifyRaw4(const TReceived &Packet, const in_addr &Destination, const TEcho &Echo,
                      uint8_t &Ttl);
// IPv6 raw socket: the data starts with the ICMPv6 header; an error message
// (RFC 4443) quotes the offending packet from its IPv6 header on.
TVerdict ClassifyRaw6(const TReceived &Packet, const in6_addr &Destination, const TEcho &Echo);
// Datagram socket: the kernel delivers only replies whose identifier is this
// socket's, without the IP header.
TVerdict ClassifyDatagram(const TReceived &Packet, const TFamily &Family, const void *Destination,
                          const TEcho &Echo);

// A missing option only costs precision (user-space timestamps, no TTL); the echo
// still works.
void SetOption(int Fd, int Level, int Name, const void *Value, socklen_t Size);
// Timestamps of both ends of the round trip, the reply's TTL, and which ICMP messages
// reach the socket.
void ConfigureSocket(int Fd, const TFamily &Family);
// The kernel rewrites the identifier of a datagram socket's echo to the socket's
// port, so read it back after sending.
bool DatagramIdentifier(int Fd, uint16_t &Id);

struct TMessage {
  ssize_t Size = -1;
  int64_t StampNs = 0; // the kernel's software timestamp of the packet, 0 when none
  int Ttl = -1;
  int Origin = SO_EE_ORIGIN_NONE; // error queue entries: what queued it
};

// One message of Fd (MSG_ERRQUEUE in Flags: of its error queue) into Buffer, of
// ReplyBufferSize bytes, without waiting.
TMessage ReceiveMessage(int Fd, uint8_t *Buffer, sockaddr_storage &From, int Flags);

} // namespace IcmpWire
