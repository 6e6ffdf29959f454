#include "IPUtil.h"

#include "IPUtil.Icmp.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

using namespace IcmpWire;

namespace {
std::atomic<TPingSocketKind> SocketKind{TPingSocketKind::pskAuto};
} // namespace

int64_t BoundedRoundTripNs(int64_t StampElapsedNs, int64_t MonotonicElapsedNs) noexcept {
  return StampElapsedNs >= 0 && StampElapsedNs <= MonotonicElapsedNs ? StampElapsedNs
                                                                     : MonotonicElapsedNs;
}

namespace {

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

// One echo over Fd, an open and configured socket of Family, with the identifier Id (a
// raw socket's; a datagram socket's is read back from the kernel) and sequence Seq.
bool EchoOver(int Fd, const TFamily &Family, uint16_t Id, uint16_t Seq, const void *Destination,
              int64_t DeadlineNs, uint32_t &RoundTrip, uint8_t &Ttl, int &SendError,
              uint32_t ScopeId = 0) {
  TEcho Echo{Id, Seq};
  uint8_t Request[EchoRequestSize];
  BuildEchoRequest(Family, Echo, Request);
  sockaddr_storage To;
  const socklen_t ToSize = EchoDestination(Family.Domain, Destination, To, ScopeId);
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
                        uint32_t &RoundTrip, uint8_t &Ttl, int &SendError,
                        uint32_t ScopeId) noexcept {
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
                    Ttl, SendError, ScopeId);
  } catch (...) {
    return false;
  }
}
