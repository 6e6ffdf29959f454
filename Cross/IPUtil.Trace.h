#pragma once

// Who is on the way to an address: ICMP echoes sent with hop limits 1, 2, ... over an
// ICMP datagram socket (a raw one where only that is allowed); each router where a hop limit runs
// out answers with "time exceeded", read from the socket's error queue (IP_RECVERR, IPV6_RECVERR)
// with the router's address as the offender.

#include <cstdint>
#include <string>
#include <vector>

struct TTraceResult {
  // 0 when the echoes went out; else the errno of the socket or of sending (EACCES or
  // EPERM: neither a ping socket nor a raw one is allowed).
  int Error = 0;
  // The address that answered the echo of hop limit N + 1 (numeric); empty: none did.
  std::vector<std::string> Hops;
  // The hop limit at which the destination itself answered; 0: it did not.
  int Reached = 0;
};

// Sends all MaxHops echoes at once and waits up to TimeoutMs for the answers, less when
// every hop up to the destination has answered. Domain is AF_INET (Destination an
// in_addr) or AF_INET6 (an in6_addr). Never throws.
TTraceResult TraceHops(int Domain, const void *Destination, int MaxHops,
                       uint32_t TimeoutMs) noexcept;
