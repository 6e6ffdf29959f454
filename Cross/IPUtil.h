#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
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
