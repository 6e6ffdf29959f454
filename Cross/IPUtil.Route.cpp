/*
 * Asks the kernel over rtnetlink which route it takes to one address, and listens for route
 * changes. RouteTo opens a socket for each call, sends one RTM_GETROUTE request built with
 * AddAttribute, and has ReadRoute turn the answer into a TRouteToAddress; failures end up in its
 * Error field. TRouteEvents instead keeps a non-blocking socket subscribed to the route groups,
 * which Changed drains on each call. The two share no state, and IsTunnelDevice is a plain name
 * test that can be applied to the Device found.
 */
#include "IPUtil.Route.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Owns the descriptor, so each early return in RouteTo closes it. Copying is deleted because two
// owners would close the same number twice.
class TNetlinkSocket {
public:
  explicit TNetlinkSocket(int Fd) : FFd(Fd) {}
  ~TNetlinkSocket() {
    if (FFd >= 0)
      ::close(FFd);
  }
  TNetlinkSocket(const TNetlinkSocket &) = delete;
  TNetlinkSocket &operator=(const TNetlinkSocket &) = delete;
  int Get() const { return FFd; }

private:
  int FFd;
};

// The kernel reads this as one contiguous message, so the order of the members matters. Attributes
// is only room to append to; nlmsg_len says how much of it is in use.
struct TRouteRequest {
  nlmsghdr Header;
  rtmsg Route;
  char Attributes[64];
};

// Appends at the aligned end of the message and moves nlmsg_len past the new attribute. With a
// 16-byte header and a 12-byte rtmsg, an IPv4 address starts at 28 and takes 4 + 4 bytes, giving
// 36; an IPv6 one gives 48. The size is not checked against Attributes, so the caller must keep
// within its 64 bytes.
void AddAttribute(TRouteRequest &Request, unsigned short Type, const void *Data, size_t Size) {
  auto *Attribute = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&Request) +
                                               NLMSG_ALIGN(Request.Header.nlmsg_len));
  Attribute->rta_type = Type;
  Attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(Size));
  std::memcpy(RTA_DATA(Attribute), Data, Size);
  Request.Header.nlmsg_len = NLMSG_ALIGN(Request.Header.nlmsg_len) + RTA_ALIGN(Attribute->rta_len);
}

std::string AddressText(int Domain, const void *Address) {
  char Text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(Domain, Address, Text, sizeof Text))
    return std::string();
  return Text;
}

// The attributes of the kernel's answer into Route.
void ReadRoute(const nlmsghdr *Message, int Domain, TRouteToAddress &Route) {
  const auto *Answer = static_cast<const rtmsg *>(NLMSG_DATA(Message));
  if (Answer->rtm_type == RTN_UNREACHABLE || Answer->rtm_type == RTN_PROHIBIT ||
      Answer->rtm_type == RTN_BLACKHOLE) {
    // These route types are a successful answer to the query, yet nothing can be delivered through
    // them, so they are reported as an error.
    Route.Error = ENETUNREACH;
    return;
  }
  Route.Local = Answer->rtm_type == RTN_LOCAL;
  int Length = static_cast<int>(RTM_PAYLOAD(Message));
  // RTA_NEXT also reduces Length by the aligned size of the attribute it leaves, which is how
  // RTA_OK knows where to stop.
  for (const rtattr *Attribute = RTM_RTA(Answer); RTA_OK(Attribute, Length);
       Attribute = RTA_NEXT(Attribute, Length)) {
    if (Attribute->rta_type == RTA_GATEWAY)
      Route.Gateway = AddressText(Domain, RTA_DATA(Attribute));
    else if (Attribute->rta_type == RTA_OIF)
      std::memcpy(&Route.Ifindex, RTA_DATA(Attribute), sizeof(int));
  }
  char Name[IF_NAMESIZE] = {};
  if (Route.Ifindex > 0 && if_indextoname(static_cast<unsigned>(Route.Ifindex), Name))
    Route.Device = Name;
}

} // namespace

TRouteToAddress RouteTo(int Domain, const void *Address) noexcept {
  TRouteToAddress Route;
  try {
    TNetlinkSocket Socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (Socket.Get() < 0) {
      Route.Error = errno;
      return Route;
    }
    TRouteRequest Request{};
    Request.Header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    Request.Header.nlmsg_type = RTM_GETROUTE;
    Request.Header.nlmsg_flags = NLM_F_REQUEST;
    Request.Header.nlmsg_seq = 1;
    Request.Route.rtm_family = static_cast<unsigned char>(Domain);
    // Any Domain other than AF_INET makes 16 bytes be read from Address.
    const size_t Size = Domain == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
    // The prefix length is in bits: 32 or 128, a single host.
    Request.Route.rtm_dst_len = static_cast<unsigned char>(Size * 8);
    AddAttribute(Request, RTA_DST, Address, Size);
    sockaddr_nl Kernel{};
    Kernel.nl_family = AF_NETLINK;
    if (::sendto(Socket.Get(), &Request, Request.Header.nlmsg_len, 0,
                 reinterpret_cast<sockaddr *>(&Kernel), sizeof Kernel) < 0) {
      Route.Error = errno;
      return Route;
    }
    alignas(nlmsghdr) char Buffer[8192];
    pollfd Wait{Socket.Get(), POLLIN, 0};
    // The kernel answers at once; the bound only keeps a broken netlink from hanging.
    if (::poll(&Wait, 1, 2000) <= 0) {
      Route.Error = ETIMEDOUT;
      return Route;
    }
    const ssize_t Received = ::recv(Socket.Get(), Buffer, sizeof Buffer, 0);
    if (Received < 0) {
      Route.Error = errno;
      return Route;
    }
    auto Length = static_cast<unsigned>(Received);
    for (auto *Message = reinterpret_cast<nlmsghdr *>(Buffer); NLMSG_OK(Message, Length);
         Message = NLMSG_NEXT(Message, Length)) {
      if (Message->nlmsg_type == NLMSG_ERROR) {
        const auto *Failure = static_cast<const nlmsgerr *>(NLMSG_DATA(Message));
        // The kernel sends negated errno values, so -ENETUNREACH becomes ENETUNREACH.
        Route.Error = Failure->error < 0 ? -Failure->error : EIO;
        return Route;
      }
      if (Message->nlmsg_type == RTM_NEWROUTE) {
        ReadRoute(Message, Domain, Route);
        return Route;
      }
    }
    Route.Error = EIO;
  } catch (...) {
    // Building the strings can throw, and an exception leaving a noexcept function would end the
    // process.
    Route.Error = ENOMEM;
  }
  return Route;
}

// rfind from position 0 can match only at the start, so "wg0" matches "wg" but "eth-wg" does not.
// An empty name is no tunnel.
bool IsTunnelDevice(const std::string &Device) {
  static const char *const Prefixes[] = {"tun", "tap",  "wg",      "ppp", "ipsec",
                                         "vti", "gre",  "ipip",    "sit", "tailscale",
                                         "zt",  "utun", "nordlynx"};
  for (const char *Prefix : Prefixes)
    if (Device.rfind(Prefix, 0) == 0)
      return true;
  return false;
}

TRouteEvents::TRouteEvents() {
  FFd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (FFd < 0)
    return;
  sockaddr_nl Groups{};
  Groups.nl_family = AF_NETLINK;
  Groups.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(FFd, reinterpret_cast<sockaddr *>(&Groups), sizeof Groups) != 0) {
    ::close(FFd);
    // Marks the object invalid and keeps the destructor from closing the descriptor again.
    FFd = -1;
  }
}

TRouteEvents::~TRouteEvents() {
  if (FFd >= 0)
    ::close(FFd);
}

bool TRouteEvents::Changed() noexcept {
  if (FFd < 0)
    return false;
  bool Any = false;
  alignas(nlmsghdr) char Buffer[8192];
  // Goes on reading after a change is found, so that events already queued don't count again at
  // the next call.
  for (;;) {
    const ssize_t Received = ::recv(FFd, Buffer, sizeof Buffer, MSG_DONTWAIT);
    if (Received == 0)
      return Any;
    if (Received < 0)
      // ENOBUFS: events were lost, so something changed.
      return Any || errno == ENOBUFS;
    auto Length = static_cast<unsigned>(Received);
    for (auto *Message = reinterpret_cast<nlmsghdr *>(Buffer); NLMSG_OK(Message, Length);
         Message = NLMSG_NEXT(Message, Length))
      if (Message->nlmsg_type == RTM_NEWROUTE || Message->nlmsg_type == RTM_DELROUTE)
        Any = true;
  }
}
