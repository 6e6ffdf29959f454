#include "IPUtil.Icmp.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>

#include <atomic>
#include <cstring>
#include <random>

namespace IcmpWire {

// A datagram socket when allowed (or forced), else a raw one. Raw tells which.
int OpenSocket(int Domain, int Protocol, bool &Raw) {
  TPingSocketKind Kind = GetPingSocketKind();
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

void BuildEchoRequest(const TFamily &Family, const TEcho &Echo,
                      uint8_t (&Request)[EchoRequestSize]) {
  TEchoHeader Header{Family.RequestType, 0, 0, htons(Echo.Id), htons(Echo.Seq)};
  std::memcpy(Request, &Header, sizeof(Header));
  std::memcpy(Request + IcmpHeaderSize, PingPayload, PingPayloadSize);
  if (Family.Raw && Family.Domain == AF_INET) {
    uint16_t Checksum = InternetChecksum(Request, EchoRequestSize);
    std::memcpy(Request + 2, &Checksum, sizeof(Checksum));
  }
}

socklen_t EchoDestination(int Domain, const void *Destination, sockaddr_storage &To,
                          uint32_t ScopeId) {
  To = {};
  if (Domain == AF_INET) {
    auto *To4 = reinterpret_cast<sockaddr_in *>(&To);
    To4->sin_family = AF_INET;
    std::memcpy(&To4->sin_addr, Destination, sizeof(in_addr));
    return sizeof(sockaddr_in);
  }
  auto *To6 = reinterpret_cast<sockaddr_in6 *>(&To);
  To6->sin6_family = AF_INET6;
  std::memcpy(&To6->sin6_addr, Destination, sizeof(in6_addr));
  To6->sin6_scope_id = ScopeId;
  return sizeof(sockaddr_in6);
}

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

TFamily FamilyOf(int Domain) {
  return {Domain, Domain == AF_INET ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6),
          Domain == AF_INET ? IcmpEchoRequest : uint8_t(ICMP6_ECHO_REQUEST),
          Domain == AF_INET ? IcmpEchoReply : uint8_t(ICMP6_ECHO_REPLY), false};
}

} // namespace IcmpWire
