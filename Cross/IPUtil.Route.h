#pragma once

// What the kernel's routing table says, read over netlink: the route to one address
// (as "ip route get" shows it) and a socket that hears of every route change.

#include <cstdint>
#include <string>

// The route the kernel takes to one address.
struct TRouteToAddress {
  // 0: a route was found; else the errno (ENETUNREACH: no route, EACCES: netlink refused).
  int Error = 0;
  bool Local = false;  // the address is this machine's own
  std::string Gateway; // numeric; empty when no router is on the way (on-link, point-to-point)
  int Ifindex = 0;
  std::string Device; // the interface's name, empty when unknown
};

// Domain is AF_INET (Address an in_addr) or AF_INET6 (an in6_addr). Never throws.
TRouteToAddress RouteTo(int Domain, const void *Address) noexcept;

// Whether Device names a tunnel into a VPN or a point-to-point link (tun0, wg0,
// ppp0, tap0, ipsec0, vti0...).
bool IsTunnelDevice(const std::string &Device);

// A netlink socket that joins the IPv4 and IPv6 route groups. Changed never waits.
class TRouteEvents {
public:
  TRouteEvents();
  ~TRouteEvents();
  TRouteEvents(const TRouteEvents &) = delete;
  TRouteEvents &operator=(const TRouteEvents &) = delete;

  bool Valid() const { return FFd >= 0; }
  // Whether a route was added, changed or removed since the last call (or since the
  // socket was opened); reads every queued event. A queue that overflowed counts as
  // a change.
  bool Changed() noexcept;

private:
  int FFd = -1;
};
