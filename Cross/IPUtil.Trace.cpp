#include "IPUtil.Trace.h"

#include "IPUtil.Icmp.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint8_t EchoRequest4 = 8, EchoReply4 = 0;
constexpr uint8_t EchoRequest6 = 128, EchoReply6 = 129;
// Sequence numbers of the trace start here, hop limit added.
constexpr uint16_t FirstSequence = 0x7100;

class TTraceSocket {
public:
  explicit TTraceSocket(int Fd) : FFd(Fd) {}
  ~TTraceSocket() {
    if (FFd >= 0)
      ::close(FFd);
  }
  TTraceSocket(const TTraceSocket &) = delete;
  TTraceSocket &operator=(const TTraceSocket &) = delete;
  int Get() const { return FFd; }

private:
  int FFd;
};

int64_t MonotonicMs() {
  timespec Now{};
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return static_cast<int64_t>(Now.tv_sec) * 1000 + Now.tv_nsec / 1000000;
}

std::string AddressText(const sockaddr_storage &Address) {
  char Text[INET6_ADDRSTRLEN] = {};
  if (Address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(Address).sin_addr, Text, sizeof Text);
  else if (Address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(Address).sin6_addr, Text,
              sizeof Text);
  return Text;
}

// The hop limit an echo of the trace carried, from its sequence number; 0: not ours.
// Id: the identifier it must carry (a raw socket's); -1: any (a datagram socket sees
// only its own).
int HopOf(const uint8_t *Icmp, size_t Size, uint8_t Type, int MaxHops, int Id) {
  if (Size < 8 || Icmp[0] != Type)
    return 0;
  if (Id >= 0 && ((Icmp[4] << 8) | Icmp[5]) != Id)
    return 0;
  const int Hop = ((Icmp[6] << 8) | Icmp[7]) - FirstSequence;
  return Hop >= 1 && Hop <= MaxHops ? Hop : 0;
}

class TTracer {
public:
  TTracer(int Domain, const void *Destination, int MaxHops)
      : FDomain(Domain), FMaxHops(MaxHops),
        FSocket(IcmpWire::OpenSocket(
            Domain, Domain == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6}, FRaw)) {
    // A raw socket (where ping sockets are not allowed and CAP_NET_RAW is) sees every
    // ICMP message of the host: the identifier tells ours.
    FId = FRaw ? IcmpWire::NextIdentifier() : -1;
    FResult.Hops.resize(static_cast<size_t>(MaxHops));
    FTo = {};
    if (Domain == AF_INET) {
      auto &To = reinterpret_cast<sockaddr_in &>(FTo);
      To.sin_family = AF_INET;
      std::memcpy(&To.sin_addr, Destination, sizeof(in_addr));
      FToSize = sizeof(sockaddr_in);
    } else {
      auto &To = reinterpret_cast<sockaddr_in6 &>(FTo);
      To.sin6_family = AF_INET6;
      std::memcpy(&To.sin6_addr, Destination, sizeof(in6_addr));
      FToSize = sizeof(sockaddr_in6);
    }
  }

  TTraceResult Run(uint32_t TimeoutMs) {
    if (FSocket.Get() < 0) {
      FResult.Error = errno;
      return FResult;
    }
    int On = 1;
    if (FDomain == AF_INET)
      ::setsockopt(FSocket.Get(), IPPROTO_IP, IP_RECVERR, &On, sizeof On);
    else
      ::setsockopt(FSocket.Get(), IPPROTO_IPV6, IPV6_RECVERR, &On, sizeof On);
    for (int Hop = 1; Hop <= FMaxHops; ++Hop)
      if (!Send(Hop)) {
        if (Hop == 1)
          return FResult;
        break;
      }
    const int64_t Deadline = MonotonicMs() + TimeoutMs;
    while (!Complete()) {
      const int64_t Left = Deadline - MonotonicMs();
      if (Left <= 0)
        break;
      pollfd Wait{FSocket.Get(), POLLIN, 0};
      if (::poll(&Wait, 1, static_cast<int>(Left)) <= 0)
        continue;
      while (ReadError() || ReadReply()) {
      }
    }
    return FResult;
  }

private:
  bool Send(int Hop) {
    uint8_t Request[8 + PingPayloadSize] = {};
    Request[0] = FDomain == AF_INET ? EchoRequest4 : EchoRequest6;
    if (FId >= 0) {
      Request[4] = static_cast<uint8_t>(FId >> 8);
      Request[5] = static_cast<uint8_t>(FId & 0xff);
    }
    const auto Sequence = static_cast<uint16_t>(FirstSequence + Hop);
    Request[6] = static_cast<uint8_t>(Sequence >> 8);
    Request[7] = static_cast<uint8_t>(Sequence & 0xff);
    std::memcpy(Request + 8, PingPayload, PingPayloadSize);
    // The kernel sums a datagram socket's echo and every ICMPv6 one; a raw IPv4 one's is ours.
    if (FRaw && FDomain == AF_INET) {
      const uint16_t Sum = InternetChecksum(Request, sizeof Request);
      std::memcpy(Request + 2, &Sum, sizeof Sum);
    }
    if (FDomain == AF_INET)
      ::setsockopt(FSocket.Get(), IPPROTO_IP, IP_TTL, &Hop, sizeof Hop);
    else
      ::setsockopt(FSocket.Get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &Hop, sizeof Hop);
    // The kernel fills in the identifier and the checksum of a datagram socket's echo.
    // A "time exceeded" of an earlier echo fails the next send once with its error
    // (EHOSTUNREACH), which that send clears: it is sent again.
    for (int Attempt = 0; Attempt < 2; ++Attempt)
      if (::sendto(FSocket.Get(), Request, sizeof Request, 0, reinterpret_cast<sockaddr *>(&FTo),
                   FToSize) >= 0)
        return true;
    FResult.Error = errno;
    return false;
  }

  // Every hop up to the destination (or up to the last) has answered.
  bool Complete() const {
    const int Last = FResult.Reached ? FResult.Reached - 1 : FMaxHops;
    for (int Hop = 1; Hop <= Last; ++Hop)
      if (FResult.Hops[static_cast<size_t>(Hop - 1)].empty())
        return false;
    return FResult.Reached != 0 || Last == FMaxHops;
  }

  // One "time exceeded" (or "unreachable") of the error queue; false when it is empty.
  bool ReadError() {
    uint8_t Data[512];
    alignas(cmsghdr) char Control[512];
    sockaddr_storage From{};
    iovec Vector{Data, sizeof Data};
    msghdr Message{};
    Message.msg_name = &From;
    Message.msg_namelen = sizeof From;
    Message.msg_iov = &Vector;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = sizeof Control;
    const ssize_t Size = ::recvmsg(FSocket.Get(), &Message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (Size < 0)
      return false;
    const int Hop = HopOf(Data, static_cast<size_t>(Size),
                          FDomain == AF_INET ? EchoRequest4 : EchoRequest6, FMaxHops, FId);
    for (cmsghdr *Header = CMSG_FIRSTHDR(&Message); Header;
         Header = CMSG_NXTHDR(&Message, Header)) {
      const bool Ours = (Header->cmsg_level == IPPROTO_IP && Header->cmsg_type == IP_RECVERR) ||
                        (Header->cmsg_level == IPPROTO_IPV6 && Header->cmsg_type == IPV6_RECVERR);
      if (!Ours || Hop == 0)
        continue;
      auto *Error = reinterpret_cast<sock_extended_err *>(CMSG_DATA(Header));
      if (Error->ee_origin != SO_EE_ORIGIN_ICMP && Error->ee_origin != SO_EE_ORIGIN_ICMP6)
        continue;
      sockaddr_storage Offender{};
      std::memcpy(&Offender, SO_EE_OFFENDER(Error),
                  FDomain == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      std::string &Slot = FResult.Hops[static_cast<size_t>(Hop - 1)];
      if (Slot.empty())
        Slot = AddressText(Offender);
    }
    return true;
  }

  // One echo reply: the destination answered at that hop limit. False when none is queued.
  bool ReadReply() {
    uint8_t Data[512];
    sockaddr_storage From{};
    socklen_t FromSize = sizeof From;
    const ssize_t Size = ::recvfrom(FSocket.Get(), Data, sizeof Data, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr *>(&From), &FromSize);
    if (Size < 0)
      return false;
    // A raw IPv4 socket's messages start with the IP header.
    size_t Offset = 0;
    if (FRaw && FDomain == AF_INET && Size > 0)
      Offset = (Data[0] & 0x0fu) * 4u;
    if (static_cast<size_t>(Size) < Offset)
      return true;
    const int Hop = HopOf(Data + Offset, static_cast<size_t>(Size) - Offset,
                          FDomain == AF_INET ? EchoReply4 : EchoReply6, FMaxHops, FId);
    if (Hop != 0 && (FResult.Reached == 0 || Hop < FResult.Reached)) {
      FResult.Reached = Hop;
      FResult.Hops[static_cast<size_t>(Hop - 1)] = AddressText(From);
    }
    return true;
  }

  int FDomain;
  int FMaxHops;
  bool FRaw = false;
  TTraceSocket FSocket;
  int FId = -1;
  sockaddr_storage FTo;
  socklen_t FToSize = 0;
  TTraceResult FResult;
};

} // namespace

TTraceResult TraceHops(int Domain, const void *Destination, int MaxHops,
                       uint32_t TimeoutMs) noexcept {
  try {
    if (MaxHops < 1 || MaxHops > 64)
      return {EINVAL, {}, 0};
    return TTracer(Domain, Destination, MaxHops).Run(TimeoutMs);
  } catch (...) {
    return {ENOMEM, {}, 0};
  }
}
