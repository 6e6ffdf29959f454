/*
 * Sends ICMP echo requests to one address over one socket and measures the round trip of each
 * reply. Send records every request in FSent, and Receive finds the reply's request there by
 * sequence number, so several may be in flight and replies may come in any order. ReadSendStamps
 * adds the kernel's send times from the socket's error queue. No lock guards this state, so calls
 * on one session must not overlap.
 */
#include "IPUtil.h"

#include "IPUtil.Icmp.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace IcmpWire;

namespace {
// The sequence number an echo reply carries, wherever its ICMP header starts.
bool ReplySequence(const TReceived &Packet, const TFamily &Family, uint16_t &Seq) {
  size_t Offset = 0;
  if (Family.Raw && Family.Domain == AF_INET) {
    if (Packet.Size < sizeof(iphdr))
      return false;
    // The low four bits give the IP header's length in 4-byte words: 0x45 means 5 * 4 = 20 bytes.
    Offset = (Packet.Data[0] & 0x0F) * 4u;
  }
  if (Packet.Size < Offset + IcmpHeaderSize)
    return false;
  Seq = static_cast<uint16_t>(Packet.Data[Offset + 6] << 8 | Packet.Data[Offset + 7]);
  return true;
}
} // namespace

TEchoSession::TEchoSession(int Family, const void *Address, uint32_t ScopeId)
    : FDomain(Family), FScopeId(ScopeId) {
  std::memcpy(FAddress, Address, Family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr));
  TFamily Kind = FamilyOf(Family);
  FFd = OpenSocket(Kind.Domain, Kind.Protocol, FRaw);
  // The object still exists without a socket; Send and Receive then return false.
  if (FFd < 0)
    return;
  // FamilyOf leaves Raw false, and ConfigureSocket chooses its filters by it.
  Kind.Raw = FRaw;
  ConfigureSocket(FFd, Kind);
  // Number the send timestamps, so that each is matched with its request.
  int Stamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                 SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
  // Replaces the value ConfigureSocket gave this option, so it has to come afterwards.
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
  TFamily Family = FamilyOf(FDomain);
  Family.Raw = FRaw;
  const uint16_t Seq = FNextSeq++;
  uint8_t Request[EchoRequestSize];
  BuildEchoRequest(Family, {FId, Seq}, Request);
  sockaddr_storage To;
  const socklen_t ToSize = EchoDestination(FDomain, FAddress, To, FScopeId);
  // Both clocks are read before sending. The wall clock is comparable with the kernel's stamps;
  // the monotonic one serves for age and for checking the trip.
  const int64_t SentMonoNs = MonotonicNow();
  const int64_t SentNs = RealtimeNow();
  if (::sendto(FFd, Request, sizeof(Request), 0, reinterpret_cast<sockaddr *>(&To), ToSize) !=
      static_cast<ssize_t>(sizeof(Request)))
    return false;
  // A datagram socket has its identifier only once it has sent; if reading it fails, the next Send
  // tries again.
  if (!FIdKnown)
    FIdKnown = DatagramIdentifier(FFd, FId);
  FSent.push_back({Seq, FNextKey++, SentNs, 0, SentMonoNs});
  Forget(SentMonoNs);
  return true;
}

// NowNs on CLOCK_MONOTONIC.
void TEchoSession::Forget(int64_t NowNs) {
  // Requests stand in sending order, so the first one young enough ends the loop. A reply to a
  // forgotten request is ignored.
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
    // Entries for ICMP errors have another origin; reading them has already taken them off the
    // queue.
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
  TFamily Family = FamilyOf(FDomain);
  Family.Raw = FRaw;
  // Fixed once, so that foreign packets cannot prolong the wait.
  const int64_t DeadlineNs = MonotonicNow() + TimeoutMs * 1000000;
  uint8_t Buffer[ReplyBufferSize];
  for (;;) {
    // A time-out of 0 still takes what is queued.
    int64_t Remaining = std::max<int64_t>(0, DeadlineNs - MonotonicNow());
    pollfd Poll{FFd, POLLIN, 0};
    // 1500 ms remaining becomes 1 s and 500000000 ns.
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
    // ppoll reports POLLERR unasked while the error queue holds entries; left there, they would
    // end every wait at once.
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
    // Not a request of this session, or one already answered or forgotten.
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
    // An ICMP error does not end the wait either; that echo simply runs into the time-out.
    if (Verdict != TVerdict::vReply)
      continue;
    // The send stamp may not have been read yet. ReadSendStamps only fills in entries, so Sent
    // stays valid.
    if (!Sent->StampNs)
      ReadSendStamps();
    int64_t ReceivedNs = Message.StampNs ? Message.StampNs : RealtimeNow();
    // Without a kernel stamp the time taken in Send stands in. The second argument is the same
    // trip on the monotonic clock, which setting the wall clock does not shift.
    int64_t Elapsed =
        BoundedRoundTripNs(ReceivedNs - (Sent->StampNs ? Sent->StampNs : Sent->SentNs),
                           MonotonicNow() - Sent->SentMonoNs);
    // A duplicate of this reply will now find no request. Sent must not be used after this.
    FSent.erase(Sent);
    RoundTripMs = Elapsed > 0 ? static_cast<double>(Elapsed) / 1e6 : 0;
    return true;
  }
}
