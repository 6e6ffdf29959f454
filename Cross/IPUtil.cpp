#include "IPUtil.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace {

std::atomic<TPingSocketKind> SocketKind{TPingSocketKind::pskAuto};

constexpr uint8_t IcmpEchoRequest = 8;
constexpr uint8_t IcmpEchoReply = 0;
constexpr size_t IcmpHeaderSize = 8;
constexpr size_t Ip6HeaderSize = 40;
constexpr size_t ReplyBufferSize = 4096;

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

// A datagram socket when allowed (or forced), else a raw one. Raw tells which.
int OpenSocket(int Domain, int Protocol, bool &Raw) {
  TPingSocketKind Kind = SocketKind.load();
  if (Kind != TPingSocketKind::pskRaw) {
    int Fd = ::socket(Domain, SOCK_DGRAM | SOCK_CLOEXEC, Protocol);
    if (Fd >= 0 || Kind == TPingSocketKind::pskDatagram) {
      Raw = false;
      return Fd;
    }
  }
  Raw = true;
  return ::socket(Domain, SOCK_RAW | SOCK_CLOEXEC, Protocol);
}

// Raw sockets see every ICMP packet of the host, so the identifier must tell our
// echoes apart from other pingers' (other threads, other processes). Start from a
// random value and hand each call its own; the sequence number is random as well.
uint16_t NextIdentifier() {
  static std::atomic<uint32_t> Counter{std::random_device{}()};
  return static_cast<uint16_t>(Counter.fetch_add(1));
}

uint16_t RandomSequence() {
  thread_local std::mt19937 Generator{std::random_device{}()};
  return static_cast<uint16_t>(Generator());
}

int64_t ToNanoseconds(const timespec &Time) {
  return static_cast<int64_t>(Time.tv_sec) * 1000000000 + Time.tv_nsec;
}

int64_t RealtimeNow() {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  return ToNanoseconds(Now);
}

int64_t MonotonicNow() {
  timespec Now{};
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return ToNanoseconds(Now);
}

} // namespace

int64_t BoundedRoundTripNs(int64_t StampElapsedNs, int64_t MonotonicElapsedNs) noexcept {
  return StampElapsedNs >= 0 && StampElapsedNs <= MonotonicElapsedNs ? StampElapsedNs
                                                                     : MonotonicElapsedNs;
}

namespace {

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

bool IsOurEcho(const uint8_t *Icmp, size_t Size, uint8_t Type, const TEcho &Echo,
               bool CheckPayload) {
  if (Size < IcmpHeaderSize)
    return false;
  TEchoHeader Header;
  std::memcpy(&Header, Icmp, sizeof(Header));
  if (Header.Type != Type || Header.Code != 0 || ntohs(Header.Id) != Echo.Id ||
      ntohs(Header.Seq) != Echo.Seq)
    return false;
  if (!CheckPayload)
    return true;
  return Size >= IcmpHeaderSize + PingPayloadSize &&
         std::memcmp(Icmp + IcmpHeaderSize, PingPayload, PingPayloadSize) == 0;
}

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
                      uint8_t &Ttl) {
  if (Packet.Size < sizeof(iphdr))
    return TVerdict::vNotOurs;
  iphdr Outer;
  std::memcpy(&Outer, Packet.Data, sizeof(Outer));
  size_t OuterSize = Outer.ihl * 4u;
  if (Outer.protocol != IPPROTO_ICMP || OuterSize < sizeof(iphdr) ||
      Packet.Size < OuterSize + IcmpHeaderSize)
    return TVerdict::vNotOurs;
  const uint8_t *Icmp = Packet.Data + OuterSize;
  size_t IcmpSize = Packet.Size - OuterSize;
  if (Icmp[0] == IcmpEchoReply) {
    if (Outer.saddr != Destination.s_addr || !IsOurEcho(Icmp, IcmpSize, IcmpEchoReply, Echo, true))
      return TVerdict::vNotOurs;
    Ttl = Outer.ttl;
    return TVerdict::vReply;
  }
  // Error about a datagram: is the quoted datagram our request?
  const uint8_t *Quoted = Icmp + IcmpHeaderSize;
  size_t QuotedSize = IcmpSize - IcmpHeaderSize;
  if (QuotedSize < sizeof(iphdr))
    return TVerdict::vNotOurs;
  iphdr Inner;
  std::memcpy(&Inner, Quoted, sizeof(Inner));
  size_t InnerSize = Inner.ihl * 4u;
  if (Inner.protocol != IPPROTO_ICMP || Inner.daddr != Destination.s_addr ||
      InnerSize < sizeof(iphdr) || QuotedSize < InnerSize + IcmpHeaderSize)
    return TVerdict::vNotOurs;
  if (!IsOurEcho(Quoted + InnerSize, QuotedSize - InnerSize, IcmpEchoRequest, Echo, false))
    return TVerdict::vNotOurs;
  return TVerdict::vError;
}

// IPv6 raw socket: the data starts with the ICMPv6 header; an error message
// (RFC 4443) quotes the offending packet from its IPv6 header on.
TVerdict ClassifyRaw6(const TReceived &Packet, const in6_addr &Destination, const TEcho &Echo) {
  if (Packet.Size < IcmpHeaderSize)
    return TVerdict::vNotOurs;
  const uint8_t *Icmp = Packet.Data;
  if (Icmp[0] == ICMP6_ECHO_REPLY) {
    const auto *From = reinterpret_cast<const sockaddr_in6 *>(Packet.From);
    if (From->sin6_family != AF_INET6 ||
        std::memcmp(&From->sin6_addr, &Destination, sizeof(in6_addr)) != 0 ||
        !IsOurEcho(Icmp, Packet.Size, ICMP6_ECHO_REPLY, Echo, true))
      return TVerdict::vNotOurs;
    return TVerdict::vReply;
  }
  if (Icmp[0] >= 128 || Packet.Size < IcmpHeaderSize + Ip6HeaderSize + IcmpHeaderSize)
    return TVerdict::vNotOurs;
  const uint8_t *Inner = Icmp + IcmpHeaderSize;
  constexpr size_t NextHeaderOffset = 6, DestinationOffset = 24;
  if (Inner[NextHeaderOffset] != IPPROTO_ICMPV6 ||
      std::memcmp(Inner + DestinationOffset, &Destination, sizeof(in6_addr)) != 0)
    return TVerdict::vNotOurs;
  if (!IsOurEcho(Inner + Ip6HeaderSize, Packet.Size - IcmpHeaderSize - Ip6HeaderSize,
                 ICMP6_ECHO_REQUEST, Echo, false))
    return TVerdict::vNotOurs;
  return TVerdict::vError;
}

// Datagram socket: the kernel delivers only replies whose identifier is this
// socket's, without the IP header.
TVerdict ClassifyDatagram(const TReceived &Packet, const TFamily &Family, const void *Destination,
                          const TEcho &Echo) {
  if (Family.Domain == AF_INET) {
    const auto *From = reinterpret_cast<const sockaddr_in *>(Packet.From);
    if (From->sin_family != AF_INET ||
        From->sin_addr.s_addr != static_cast<const in_addr *>(Destination)->s_addr)
      return TVerdict::vNotOurs;
  } else {
    const auto *From = reinterpret_cast<const sockaddr_in6 *>(Packet.From);
    if (From->sin6_family != AF_INET6 ||
        std::memcmp(&From->sin6_addr, Destination, sizeof(in6_addr)) != 0)
      return TVerdict::vNotOurs;
  }
  if (!IsOurEcho(Packet.Data, Packet.Size, Family.ReplyType, Echo, true))
    return TVerdict::vNotOurs;
  return TVerdict::vReply;
}

void SetOption(int Fd, int Level, int Name, const void *Value, socklen_t Size) {
  // A missing option only costs precision (user-space timestamps, no TTL); the
  // echo still works.
  (void)::setsockopt(Fd, Level, Name, Value, Size);
}

void ConfigureSocket(int Fd, const TFamily &Family) {
  int On = 1;
  // Software timestamps of the request leaving and the reply arriving, so that
  // neither end of the round trip depends on when this thread gets the CPU.
  int Stamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                 SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
  SetOption(Fd, SOL_SOCKET, SO_TIMESTAMPING, &Stamping, sizeof(Stamping));
  SetOption(Fd, SOL_SOCKET, SO_TIMESTAMPNS, &On, sizeof(On));
  if (Family.Domain == AF_INET) {
    SetOption(Fd, IPPROTO_IP, IP_RECVTTL, &On, sizeof(On));
    if (Family.Raw) {
      // Pass only echo replies and the errors that can be about an echo request.
      icmp_filter Filter{};
      Filter.data =
          ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_SOURCE_QUENCH) |
            (1u << ICMP_TIME_EXCEEDED) | (1u << ICMP_PARAMETERPROB));
      SetOption(Fd, SOL_RAW, ICMP_FILTER, &Filter, sizeof(Filter));
    } else {
      SetOption(Fd, IPPROTO_IP, IP_RECVERR, &On, sizeof(On));
    }
    return;
  }
  if (Family.Raw) {
    icmp6_filter Filter;
    ICMP6_FILTER_SETBLOCKALL(&Filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &Filter);
    ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &Filter);
    ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &Filter);
    ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &Filter);
    ICMP6_FILTER_SETPASS(ICMP6_PARAM_PROB, &Filter);
    SetOption(Fd, IPPROTO_ICMPV6, ICMP6_FILTER, &Filter, sizeof(Filter));
  } else {
    SetOption(Fd, IPPROTO_IPV6, IPV6_RECVERR, &On, sizeof(On));
  }
}

// The kernel rewrites the identifier of a datagram socket's echo to the socket's
// port, so read it back after sending.
bool DatagramIdentifier(int Fd, uint16_t &Id) {
  sockaddr_storage Local{};
  socklen_t Size = sizeof(Local);
  if (::getsockname(Fd, reinterpret_cast<sockaddr *>(&Local), &Size) != 0)
    return false;
  Id = Local.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&Local)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6 *>(&Local)->sin6_port);
  return true;
}

struct TMessage {
  ssize_t Size = -1;
  int64_t StampNs = 0; // the kernel's software timestamp of the packet, 0 when none
  int Ttl = -1;
  int Origin = SO_EE_ORIGIN_NONE; // error queue entries: what queued it
};

TMessage ReceiveMessage(int Fd, uint8_t *Buffer, sockaddr_storage &From, int Flags) {
  iovec Vector{Buffer, ReplyBufferSize};
  alignas(cmsghdr) uint8_t Control[512];
  msghdr Message{};
  Message.msg_name = &From;
  Message.msg_namelen = sizeof(From);
  Message.msg_iov = &Vector;
  Message.msg_iovlen = 1;
  Message.msg_control = Control;
  Message.msg_controllen = sizeof(Control);
  TMessage Result;
  Result.Size = ::recvmsg(Fd, &Message, Flags | MSG_DONTWAIT);
  if (Result.Size < 0)
    return Result;
  for (cmsghdr *C = CMSG_FIRSTHDR(&Message); C; C = CMSG_NXTHDR(&Message, C)) {
    if (C->cmsg_level == SOL_SOCKET && C->cmsg_type == SCM_TIMESTAMPING) {
      scm_timestamping Stamps;
      std::memcpy(&Stamps, CMSG_DATA(C), sizeof(Stamps));
      if (Stamps.ts[0].tv_sec || Stamps.ts[0].tv_nsec)
        Result.StampNs = ToNanoseconds(Stamps.ts[0]);
    } else if (C->cmsg_level == SOL_SOCKET && C->cmsg_type == SCM_TIMESTAMPNS) {
      timespec Stamp;
      std::memcpy(&Stamp, CMSG_DATA(C), sizeof(Stamp));
      if (!Result.StampNs)
        Result.StampNs = ToNanoseconds(Stamp);
    } else if (C->cmsg_level == IPPROTO_IP && C->cmsg_type == IP_TTL) {
      int Ttl;
      std::memcpy(&Ttl, CMSG_DATA(C), sizeof(Ttl));
      Result.Ttl = Ttl;
    } else if ((C->cmsg_level == IPPROTO_IP && C->cmsg_type == IP_RECVERR) ||
               (C->cmsg_level == IPPROTO_IPV6 && C->cmsg_type == IPV6_RECVERR)) {
      sock_extended_err Error;
      std::memcpy(&Error, CMSG_DATA(C), sizeof(Error));
      Result.Origin = Error.ee_origin;
    }
  }
  return Result;
}

// Drains the error queue. It holds the kernel's send timestamp of the request
// (SO_TIMESTAMPING) and, on a datagram socket (IP_RECVERR), ICMP errors, each
// carrying the request it is about from its ICMP header on. True when one of
// those errors is about our echo.
bool ReadErrorQueue(int Fd, const TFamily &Family, const TEcho &Echo, int64_t &SentStampNs) {
  uint8_t Buffer[ReplyBufferSize];
  sockaddr_storage From{};
  bool Ours = false;
  for (;;) {
    TMessage Message = ReceiveMessage(Fd, Buffer, From, MSG_ERRQUEUE);
    if (Message.Size < 0)
      return Ours;
    if (Message.Origin == SO_EE_ORIGIN_TIMESTAMPING) {
      if (Message.StampNs)
        SentStampNs = Message.StampNs;
      continue;
    }
    if (IsOurEcho(Buffer, static_cast<size_t>(Message.Size), Family.RequestType, Echo, false))
      Ours = true;
  }
}

// Waits for the reply to one echo until the deadline; true for our echo reply.
bool AwaitReply(int Fd, const TFamily &Family, const void *Destination, const TEcho &Echo,
                int64_t SentNs, int64_t SentMonoNs, int64_t DeadlineNs, uint32_t &RoundTrip,
                uint8_t &Ttl) {
  uint8_t Buffer[ReplyBufferSize];
  int64_t SentStampNs = 0;
  for (;;) {
    int64_t Remaining = DeadlineNs - MonotonicNow();
    if (Remaining <= 0)
      return false;
    pollfd Poll{Fd, POLLIN, 0};
    timespec Wait{static_cast<time_t>(Remaining / 1000000000),
                  static_cast<long>(Remaining % 1000000000)};
    int Ready = ::ppoll(&Poll, 1, &Wait, nullptr);
    if (Ready < 0 && errno != EINTR)
      return false;
    if (Ready <= 0)
      continue;
    if ((Poll.revents & POLLERR) && ReadErrorQueue(Fd, Family, Echo, SentStampNs))
      return false;
    sockaddr_storage From{};
    TMessage Message = ReceiveMessage(Fd, Buffer, From, 0);
    if (Message.Size < 0)
      continue; // nothing queued, or a socket error that this read has cleared
    TReceived Packet{Buffer, static_cast<size_t>(Message.Size), &From,
                     static_cast<uint8_t>(Message.Ttl < 0 ? 0 : Message.Ttl)};
    uint8_t ReplyTtl = Packet.Ttl;
    TVerdict Verdict;
    if (!Family.Raw)
      Verdict = ClassifyDatagram(Packet, Family, Destination, Echo);
    else if (Family.Domain == AF_INET)
      Verdict = ClassifyRaw4(Packet, *static_cast<const in_addr *>(Destination), Echo, ReplyTtl);
    else
      Verdict = ClassifyRaw6(Packet, *static_cast<const in6_addr *>(Destination), Echo);
    if (Verdict == TVerdict::vNotOurs)
      continue;
    if (Verdict == TVerdict::vError)
      return false;
    if (!SentStampNs)
      ReadErrorQueue(Fd, Family, Echo, SentStampNs); // the stamp may be queued but not yet seen
    // Both ends on CLOCK_REALTIME: the kernel's receive stamp minus its send stamp,
    // or minus the time taken just before sendto when the device gave no send stamp.
    int64_t ReceivedNs = Message.StampNs ? Message.StampNs : RealtimeNow();
    int64_t Elapsed = BoundedRoundTripNs(ReceivedNs - (SentStampNs ? SentStampNs : SentNs),
                                         MonotonicNow() - SentMonoNs);
    RoundTrip = Elapsed > 0 ? static_cast<uint32_t>(Elapsed / 1000000) : 0;
    Ttl = Family.Domain == AF_INET ? ReplyTtl : 0;
    return true;
  }
}

TFamily FamilyOf(int Domain) {
  return {Domain, Domain == AF_INET ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6),
          Domain == AF_INET ? IcmpEchoRequest : uint8_t(ICMP6_ECHO_REQUEST),
          Domain == AF_INET ? IcmpEchoReply : uint8_t(ICMP6_ECHO_REPLY), false};
}

// One echo over Fd, an open and configured socket of Family, with the identifier Id (a
// raw socket's; a datagram socket's is read back from the kernel) and sequence Seq.
bool EchoOver(int Fd, const TFamily &Family, uint16_t Id, uint16_t Seq, const void *Destination,
              int64_t DeadlineNs, uint32_t &RoundTrip, uint8_t &Ttl, int &SendError) {
  const int Domain = Family.Domain;
  TEcho Echo{Id, Seq};
  uint8_t Request[IcmpHeaderSize + PingPayloadSize];
  TEchoHeader Header{Family.RequestType, 0, 0, htons(Echo.Id), htons(Echo.Seq)};
  std::memcpy(Request, &Header, sizeof(Header));
  std::memcpy(Request + IcmpHeaderSize, PingPayload, PingPayloadSize);
  // The kernel fills in the checksum of datagram sockets and of ICMPv6 (RFC 3542).
  if (Family.Raw && Domain == AF_INET) {
    uint16_t Checksum = InternetChecksum(Request, sizeof(Request));
    std::memcpy(Request + 2, &Checksum, sizeof(Checksum));
  }

  sockaddr_storage To{};
  socklen_t ToSize;
  if (Domain == AF_INET) {
    auto *To4 = reinterpret_cast<sockaddr_in *>(&To);
    To4->sin_family = AF_INET;
    To4->sin_addr = *static_cast<const in_addr *>(Destination);
    ToSize = sizeof(sockaddr_in);
  } else {
    auto *To6 = reinterpret_cast<sockaddr_in6 *>(&To);
    To6->sin6_family = AF_INET6;
    To6->sin6_addr = *static_cast<const in6_addr *>(Destination);
    ToSize = sizeof(sockaddr_in6);
  }
  const int64_t SentMonoNs = MonotonicNow();
  int64_t SentNs = RealtimeNow();
  if (::sendto(Fd, Request, sizeof(Request), 0, reinterpret_cast<sockaddr *>(&To), ToSize) !=
      static_cast<ssize_t>(sizeof(Request))) {
    SendError = errno ? errno : EIO;
    return false;
  }
  if (!Family.Raw && !DatagramIdentifier(Fd, Echo.Id))
    return false;
  return AwaitReply(Fd, Family, Destination, Echo, SentNs, SentMonoNs, DeadlineNs, RoundTrip, Ttl);
}

bool Ping(int Domain, const void *Destination, uint32_t TimeoutMs, uint32_t &RoundTrip,
          uint8_t &Ttl, int &SendError) {
  SendError = 0;
  int64_t DeadlineNs = MonotonicNow() + static_cast<int64_t>(TimeoutMs) * 1000000;
  TFamily Family = FamilyOf(Domain);
  TSocket Socket(OpenSocket(Family.Domain, Family.Protocol, Family.Raw));
  if (!Socket.Valid()) {
    SendError = errno;
    return false;
  }
  ConfigureSocket(Socket.Get(), Family);
  return EchoOver(Socket.Get(), Family, NextIdentifier(), RandomSequence(), Destination, DeadlineNs,
                  RoundTrip, Ttl, SendError);
}

} // namespace

bool PingIPv4(const in_addr &Destination, uint32_t TimeoutMs, uint32_t &RoundTrip, uint8_t &Ttl,
              int &SendError) noexcept {
  try {
    return Ping(AF_INET, &Destination, TimeoutMs, RoundTrip, Ttl, SendError);
  } catch (...) {
    return false;
  }
}

bool PingIPv4(const in_addr &Destination, uint32_t TimeoutMs, uint32_t &RoundTrip,
              uint8_t &Ttl) noexcept {
  int SendError;
  return PingIPv4(Destination, TimeoutMs, RoundTrip, Ttl, SendError);
}

bool PingIPv4(const in_addr &Destination, uint32_t TimeoutMs, uint32_t &RoundTrip) noexcept {
  uint8_t Ttl;
  return PingIPv4(Destination, TimeoutMs, RoundTrip, Ttl);
}

bool PingIPv6(const in6_addr &Destination, uint32_t TimeoutMs, uint32_t &RoundTrip, uint8_t &Ttl,
              int &SendError) noexcept {
  try {
    return Ping(AF_INET6, &Destination, TimeoutMs, RoundTrip, Ttl, SendError);
  } catch (...) {
    return false;
  }
}

bool PingIPv6(const in6_addr &Destination, uint32_t TimeoutMs, uint32_t &RoundTrip,
              uint8_t &Ttl) noexcept {
  int SendError;
  return PingIPv6(Destination, TimeoutMs, RoundTrip, Ttl, SendError);
}

bool PingIPv6(const in6_addr &Destination, uint32_t TimeoutMs, uint32_t &RoundTrip) noexcept {
  uint8_t Ttl;
  return PingIPv6(Destination, TimeoutMs, RoundTrip, Ttl);
}

std::string GetLocalComputerName() noexcept {
  try {
    char Name[256] = {};
    if (::gethostname(Name, sizeof(Name) - 1) != 0)
      return {};
    std::string Result(Name);
    Result = Result.substr(0, Result.find('.'));
    constexpr size_t NetBiosNameLimit = 15;
    if (Result.size() > NetBiosNameLimit)
      Result.resize(NetBiosNameLimit);
    return Result;
  } catch (...) {
    return {};
  }
}

// RFC 1071: one's complement of the one's complement sum of 16-bit words.
uint16_t InternetChecksum(const uint8_t *Data, size_t Size) {
  uint32_t Sum = 0;
  for (size_t I = 0; I + 1 < Size; I += 2)
    Sum += static_cast<uint32_t>(Data[I] << 8 | Data[I + 1]);
  if (Size % 2)
    Sum += static_cast<uint32_t>(Data[Size - 1] << 8);
  while (Sum >> 16)
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return htons(static_cast<uint16_t>(~Sum));
}

void SetPingSocketKind(TPingSocketKind Kind) noexcept {
  SocketKind.store(Kind);
}

TPingSocketKind GetPingSocketKind() noexcept {
  return SocketKind.load();
}

// ---------------------------------------------------------------------------
// Kept ping sockets

namespace {
// What arrived since the last echo (late replies; on a raw socket every ICMP packet of
// the host) goes before the next echo, so that a full receive buffer never drops its reply.
void Drain(int Fd) {
  uint8_t Buffer[ReplyBufferSize];
  for (int Flags : {static_cast<int>(MSG_ERRQUEUE), 0})
    while (::recv(Fd, Buffer, sizeof(Buffer), Flags | MSG_DONTWAIT) >= 0) {
    }
}
} // namespace

TPingSockets::~TPingSockets() {
  for (TKept &Kept : FKept)
    if (Kept.Fd >= 0)
      ::close(Kept.Fd);
}

int TPingSockets::Open(int Domain) {
  TKept &Kept = FKept[Domain == AF_INET ? 0 : 1];
  // A forced kind that changed since the socket was opened takes effect now.
  if (Kept.Fd >= 0 && Kept.Kind != SocketKind.load()) {
    ::close(Kept.Fd);
    Kept.Fd = -1;
  }
  if (Kept.Fd >= 0)
    return 0;
  Kept.Kind = SocketKind.load();
  TFamily Family = FamilyOf(Domain);
  Kept.Fd = OpenSocket(Family.Domain, Family.Protocol, Kept.Raw);
  if (Kept.Fd < 0)
    return errno ? errno : EIO;
  Family.Raw = Kept.Raw;
  ConfigureSocket(Kept.Fd, Family);
  Kept.Id = NextIdentifier();
  Kept.NextSeq = RandomSequence();
  return 0;
}

bool TPingSockets::Ping(int Domain, const void *Destination, uint32_t TimeoutMs,
                        uint32_t &RoundTrip, uint8_t &Ttl, int &SendError) noexcept {
  try {
    SendError = 0;
    const int64_t DeadlineNs = MonotonicNow() + static_cast<int64_t>(TimeoutMs) * 1000000;
    if ((SendError = Open(Domain)) != 0)
      return false;
    TKept &Kept = FKept[Domain == AF_INET ? 0 : 1];
    TFamily Family = FamilyOf(Domain);
    Family.Raw = Kept.Raw;
    Drain(Kept.Fd);
    return EchoOver(Kept.Fd, Family, Kept.Id, Kept.NextSeq++, Destination, DeadlineNs, RoundTrip,
                    Ttl, SendError);
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Echo session

namespace {
TFamily SessionFamily(int Domain) {
  return {Domain, Domain == AF_INET ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6),
          Domain == AF_INET ? IcmpEchoRequest : uint8_t(ICMP6_ECHO_REQUEST),
          Domain == AF_INET ? IcmpEchoReply : uint8_t(ICMP6_ECHO_REPLY), false};
}

// The sequence number an echo reply carries, wherever its ICMP header starts.
bool ReplySequence(const TReceived &Packet, const TFamily &Family, uint16_t &Seq) {
  size_t Offset = 0;
  if (Family.Raw && Family.Domain == AF_INET) {
    if (Packet.Size < sizeof(iphdr))
      return false;
    Offset = (Packet.Data[0] & 0x0F) * 4u;
  }
  if (Packet.Size < Offset + IcmpHeaderSize)
    return false;
  Seq = static_cast<uint16_t>(Packet.Data[Offset + 6] << 8 | Packet.Data[Offset + 7]);
  return true;
}
} // namespace

TEchoSession::TEchoSession(int Family, const void *Address) : FDomain(Family) {
  std::memcpy(FAddress, Address, Family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr));
  TFamily Kind = SessionFamily(Family);
  FFd = OpenSocket(Kind.Domain, Kind.Protocol, FRaw);
  if (FFd < 0)
    return;
  Kind.Raw = FRaw;
  ConfigureSocket(FFd, Kind);
  // Number the send timestamps, so that each is matched with its request.
  int Stamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                 SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
  SetOption(FFd, SOL_SOCKET, SO_TIMESTAMPING, &Stamping, sizeof(Stamping));
  if (FRaw) {
    FId = NextIdentifier();
    FIdKnown = true;
  }
  FNextSeq = RandomSequence();
}

TEchoSession::~TEchoSession() {
  if (FFd >= 0)
    ::close(FFd);
}

bool TEchoSession::Send() {
  if (FFd < 0)
    return false;
  TFamily Family = SessionFamily(FDomain);
  Family.Raw = FRaw;
  const uint16_t Seq = FNextSeq++;
  uint8_t Request[IcmpHeaderSize + PingPayloadSize];
  TEchoHeader Header{Family.RequestType, 0, 0, htons(FId), htons(Seq)};
  std::memcpy(Request, &Header, sizeof(Header));
  std::memcpy(Request + IcmpHeaderSize, PingPayload, PingPayloadSize);
  if (FRaw && FDomain == AF_INET) {
    uint16_t Checksum = InternetChecksum(Request, sizeof(Request));
    std::memcpy(Request + 2, &Checksum, sizeof(Checksum));
  }
  sockaddr_storage To{};
  socklen_t ToSize;
  if (FDomain == AF_INET) {
    auto *To4 = reinterpret_cast<sockaddr_in *>(&To);
    To4->sin_family = AF_INET;
    std::memcpy(&To4->sin_addr, FAddress, sizeof(in_addr));
    ToSize = sizeof(sockaddr_in);
  } else {
    auto *To6 = reinterpret_cast<sockaddr_in6 *>(&To);
    To6->sin6_family = AF_INET6;
    std::memcpy(&To6->sin6_addr, FAddress, sizeof(in6_addr));
    ToSize = sizeof(sockaddr_in6);
  }
  const int64_t SentMonoNs = MonotonicNow();
  const int64_t SentNs = RealtimeNow();
  if (::sendto(FFd, Request, sizeof(Request), 0, reinterpret_cast<sockaddr *>(&To), ToSize) !=
      static_cast<ssize_t>(sizeof(Request)))
    return false;
  if (!FIdKnown)
    FIdKnown = DatagramIdentifier(FFd, FId);
  FSent.push_back({Seq, FNextKey++, SentNs, 0, SentMonoNs});
  Forget(SentMonoNs);
  return true;
}

// NowNs on CLOCK_MONOTONIC.
void TEchoSession::Forget(int64_t NowNs) {
  while (!FSent.empty() && NowNs - FSent.front().SentMonoNs > MaxAgeMs * 1000000)
    FSent.pop_front();
}

// Send timestamps wait in the error queue, each numbered by the socket's counter;
// ICMP errors about the echoes only mean those echoes are lost.
void TEchoSession::ReadSendStamps() {
  for (;;) {
    uint8_t Buffer[ReplyBufferSize];
    iovec Vector{Buffer, sizeof(Buffer)};
    alignas(cmsghdr) uint8_t Control[512];
    msghdr Message{};
    Message.msg_iov = &Vector;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = sizeof(Control);
    if (::recvmsg(FFd, &Message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
      return;
    int64_t StampNs = 0;
    sock_extended_err Error{};
    for (cmsghdr *C = CMSG_FIRSTHDR(&Message); C; C = CMSG_NXTHDR(&Message, C)) {
      if (C->cmsg_level == SOL_SOCKET && C->cmsg_type == SCM_TIMESTAMPING) {
        scm_timestamping Stamps;
        std::memcpy(&Stamps, CMSG_DATA(C), sizeof(Stamps));
        StampNs = ToNanoseconds(Stamps.ts[0]);
      } else if ((C->cmsg_level == IPPROTO_IP && C->cmsg_type == IP_RECVERR) ||
                 (C->cmsg_level == IPPROTO_IPV6 && C->cmsg_type == IPV6_RECVERR)) {
        std::memcpy(&Error, CMSG_DATA(C), sizeof(Error));
      }
    }
    if (Error.ee_origin != SO_EE_ORIGIN_TIMESTAMPING || !StampNs)
      continue;
    for (TSent &Sent : FSent)
      if (Sent.Key == Error.ee_data)
        Sent.StampNs = StampNs;
  }
}

bool TEchoSession::Receive(int64_t TimeoutMs, double &RoundTripMs) {
  if (FFd < 0)
    return false;
  TFamily Family = SessionFamily(FDomain);
  Family.Raw = FRaw;
  const int64_t DeadlineNs = MonotonicNow() + TimeoutMs * 1000000;
  uint8_t Buffer[ReplyBufferSize];
  for (;;) {
    // A time-out of 0 still takes what is queued.
    int64_t Remaining = std::max<int64_t>(0, DeadlineNs - MonotonicNow());
    pollfd Poll{FFd, POLLIN, 0};
    timespec Wait{static_cast<time_t>(Remaining / 1000000000),
                  static_cast<long>(Remaining % 1000000000)};
    int Ready = ::ppoll(&Poll, 1, &Wait, nullptr);
    if (Ready < 0 && errno != EINTR)
      return false;
    if (Ready <= 0) {
      if (Remaining == 0)
        return false;
      continue;
    }
    if (Poll.revents & POLLERR)
      ReadSendStamps();
    sockaddr_storage From{};
    TMessage Message = ReceiveMessage(FFd, Buffer, From, 0);
    if (Message.Size < 0)
      continue;
    TReceived Packet{Buffer, static_cast<size_t>(Message.Size), &From, 0};
    uint16_t Seq;
    if (!ReplySequence(Packet, Family, Seq))
      continue;
    auto Sent =
        std::find_if(FSent.begin(), FSent.end(), [Seq](const TSent &S) { return S.Seq == Seq; });
    if (Sent == FSent.end())
      continue;
    TEcho Echo{FId, Seq};
    uint8_t Ttl = 0;
    TVerdict Verdict;
    if (!FRaw)
      Verdict = ClassifyDatagram(Packet, Family, FAddress, Echo);
    else if (FDomain == AF_INET)
      Verdict = ClassifyRaw4(Packet, *reinterpret_cast<const in_addr *>(FAddress), Echo, Ttl);
    else
      Verdict = ClassifyRaw6(Packet, *reinterpret_cast<const in6_addr *>(FAddress), Echo);
    if (Verdict != TVerdict::vReply)
      continue;
    if (!Sent->StampNs)
      ReadSendStamps();
    int64_t ReceivedNs = Message.StampNs ? Message.StampNs : RealtimeNow();
    int64_t Elapsed =
        BoundedRoundTripNs(ReceivedNs - (Sent->StampNs ? Sent->StampNs : Sent->SentNs),
                           MonotonicNow() - Sent->SentMonoNs);
    FSent.erase(Sent);
    RoundTripMs = Elapsed > 0 ? static_cast<double>(Elapsed) / 1e6 : 0;
    return true;
  }
}
