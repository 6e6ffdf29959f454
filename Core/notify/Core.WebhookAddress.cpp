/*
 * Decides whether a notice may go to an address and gives the address the forms used in messages
 * and as a queue key. The same rules are applied at two moments: CheckWebhookUrl judges the text
 * of a URL, and RefusedWebhookAddress judges the socket address a connection is about to use. Both
 * bring the address into a TPeer and ask PeerRefusal, so different spellings of one address get
 * the same answer. MaskedUrl and WebhookReceiverKey only parse and rebuild the text. An empty
 * string means "no objection" throughout.
 */
#include "Core.WebhookAddress.h"

#include "Common.Types.h"
#include "Core.Config.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// Owns a libcurl URL handle, so that it is freed also when a check throws halfway.
struct TCurlUrl {
  TCurlUrl() : Handle(curl_url()) {
    if (!Handle)
      throw std::bad_alloc();
  }
  ~TCurlUrl() { curl_url_cleanup(Handle); }
  TCurlUrl(const TCurlUrl &) = delete;
  TCurlUrl &operator=(const TCurlUrl &) = delete;
  // The part, or empty when the address has none.
  std::string Part(CURLUPart Which, unsigned Flags = 0) const {
    char *Text = nullptr;
    if (curl_url_get(Handle, Which, &Text, Flags) != CURLUE_OK || !Text)
      return {};
    // libcurl allocates the text; it is copied so that it can be given back with curl_free at
    // once.
    std::string Result(Text);
    curl_free(Text);
    return Result;
  }
  CURLU *Handle;
};

// An address a post connects to, IPv4 ones (also those inside an IPv6 address) as
// a number in host order.
struct TPeer {
  // Set for IPv4 and for IPv6 addresses that carry one. When it is set the IPv4 rules apply and V6
  // is not looked at; without it V6 decides.
  std::optional<uint32_t> V4;
  in6_addr V6{};
  uint16_t Port = 0;
};

// The IPv4 address an IPv6 address carries: IPv4-mapped (::ffff:a.b.c.d),
// IPv4-compatible (::a.b.c.d) or the NAT64 prefix 64:ff9b::/96.
std::optional<uint32_t> EmbeddedIPv4(const in6_addr &Address) {
  const uint8_t *B = Address.s6_addr;
  // The eight bytes not listed are zero, which completes the 96 bits of the prefix.
  static constexpr uint8_t Nat64[12] = {0, 0x64, 0xff, 0x9b};
  const bool Zero10 = std::all_of(B, B + 10, [](uint8_t Byte) { return Byte == 0; });
  const bool Mapped = Zero10 && B[10] == 0xff && B[11] == 0xff;
  const bool Compatible = Zero10 && B[10] == 0 && B[11] == 0;
  uint32_t V4 = (uint32_t{B[12]} << 24) | (uint32_t{B[13]} << 16) | (uint32_t{B[14]} << 8) | B[15];
  // :: and ::1 are IPv6's own unspecified and loopback addresses.
  if (Mapped || (Compatible && V4 > 1) || std::memcmp(B, Nat64, 12) == 0)
    return V4;
  return std::nullopt;
}

// Takes address and port out of a socket address. The length is checked before the structure is
// read, and copying it avoids relying on the alignment of the source.
std::optional<TPeer> PeerOf(const sockaddr *Address, socklen_t Length) {
  TPeer Peer;
  if (Address->sa_family == AF_INET && Length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in In;
    std::memcpy(&In, Address, sizeof(In));
    Peer.V4 = ntohl(In.sin_addr.s_addr);
    Peer.Port = ntohs(In.sin_port);
    return Peer;
  }
  if (Address->sa_family == AF_INET6 && Length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 In6;
    std::memcpy(&In6, Address, sizeof(In6));
    Peer.V6 = In6.sin6_addr;
    Peer.V4 = EmbeddedIPv4(In6.sin6_addr);
    Peer.Port = ntohs(In6.sin6_port);
    return Peer;
  }
  return std::nullopt;
}

bool SameAddress(const TPeer &Peer, const sockaddr *Address) {
  if (Address->sa_family == AF_INET) {
    const auto *In = reinterpret_cast<const sockaddr_in *>(Address);
    return Peer.V4 && *Peer.V4 == ntohl(In->sin_addr.s_addr);
  }
  if (Address->sa_family == AF_INET6 && !Peer.V4) {
    const auto *In6 = reinterpret_cast<const sockaddr_in6 *>(Address);
    return std::memcmp(&In6->sin6_addr, &Peer.V6, sizeof(in6_addr)) == 0;
  }
  return false;
}

// Loopback, unspecified (which reaches this host) or one of this machine's addresses.
bool OnThisHost(const TPeer &Peer) {
  static const in6_addr Unspecified{};
  if (Peer.V4 && ((*Peer.V4 >> 24) == 127 || (*Peer.V4 >> 24) == 0))
    return true;
  if (!Peer.V4 && (IN6_IS_ADDR_LOOPBACK(&Peer.V6) ||
                   std::memcmp(&Peer.V6, &Unspecified, sizeof(in6_addr)) == 0))
    return true;
  // The interfaces are read anew at each call, so an address this machine gained after the start
  // counts too.
  ifaddrs *List = nullptr;
  if (getifaddrs(&List) != 0)
    return false;
  bool Found = false;
  // An interface may come without an address, hence the null test. The loop ends at the first
  // match.
  for (const ifaddrs *Item = List; Item && !Found; Item = Item->ifa_next)
    Found = Item->ifa_addr && SameAddress(Peer, Item->ifa_addr);
  freeifaddrs(List);
  return Found;
}

// "command port" or "metrics port" when Port is one the agent listens on.
std::string OwnPortName(uint16_t Port, const TWebhookOwnPorts &Own) {
  // 0 stands for "none" in TWebhookOwnPorts; without this test a port of 0 would match a service
  // that is off.
  if (Port == 0)
    return {};
  if (Port == Own.Command)
    return "command port";
  if (Port == Own.Metrics)
    return "metrics port";
  if (Port == Own.Web)
    return "web page port";
  return {};
}

std::string PeerRefusal(const TPeer &Peer, const TWebhookOwnPorts &Own) {
  // Parsed once, at the first call, and kept for the later ones.
  static const in6_addr AwsMetadata = [] {
    in6_addr Address{};
    inet_pton(AF_INET6, "fd00:ec2::254", &Address);
    return Address;
  }();
  if (Peer.V4 && (*Peer.V4 >> 16) == 0xA9FE) // 169.254.0.0/16
    return "a link-local address";
  if (!Peer.V4 && IN6_IS_ADDR_LINKLOCAL(&Peer.V6))
    return "a link-local address";
  if ((Peer.V4 && *Peer.V4 == 0x646464C8) || // 100.100.100.200
      (!Peer.V4 && std::memcmp(&Peer.V6, &AwsMetadata, sizeof(in6_addr)) == 0))
    return "a cloud metadata address";
  // The port is compared first, so the interfaces are listed only for a port that is the agent's.
  // The same port number on another host is no reason to refuse.
  const std::string Name = OwnPortName(Peer.Port, Own);
  if (!Name.empty() && OnThisHost(Peer))
    return Format("the agent's own %s (%u)", Name.c_str(), static_cast<unsigned>(Peer.Port));
  return {};
}

// The address of a numeric host in any spelling the resolver takes: IPv6 in
// brackets, IPv4 dotted or not, in decimal, octal or hexadecimal.
std::optional<TPeer> NumericHost(std::string Host, uint16_t Port) {
  TPeer Peer;
  Peer.Port = Port;
  // Brackets mark IPv6 in a URL; inet_pton wants the address without them.
  if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']') {
    Host = Host.substr(1, Host.size() - 2);
    if (inet_pton(AF_INET6, Host.c_str(), &Peer.V6) != 1)
      return std::nullopt;
    Peer.V4 = EmbeddedIPv4(Peer.V6);
    return Peer;
  }
  if (!Host.empty() && Host.back() == '.')
    Host.pop_back();
  in_addr V4;
  // inet_aton also takes short, octal and hexadecimal forms: 2130706433, 0x7f.1 and 0177.0.0.1 all
  // give 0x7F000001. A name made only of the permitted characters, such as "cafe.de", passes the
  // first test and fails here.
  if (Host.empty() || Host.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string::npos ||
      inet_aton(Host.c_str(), &V4) == 0)
    return std::nullopt;
  Peer.V4 = ntohl(V4.s_addr);
  return Peer;
}

// Why the host of an address may not be posted to, as far as its text tells.
std::string HostRefusal(const std::string &Host, uint16_t Port, const TWebhookOwnPorts &Own) {
  // A numeric host is settled here. Of the names, only "localhost" is judged by its text; what
  // others resolve to is checked when a connection is opened.
  if (auto Peer = NumericHost(Host, Port))
    return PeerRefusal(*Peer, Own);
  std::string Lower = Host;
  std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  if (Lower == "localhost" || Lower == "localhost.") {
    const std::string Name = OwnPortName(Port, Own);
    if (!Name.empty())
      return Format("the agent's own %s (%u)", Name.c_str(), static_cast<unsigned>(Port));
  }
  return {};
}

} // namespace

TWebhookOwnPorts TWebhookOwnPorts::FromConfig(const TAgentConfig &Config) {
  TWebhookOwnPorts Own;
  Own.Command = Config.Port;
  std::string Address;
  // Address is only a place for the part not needed here. When the setting cannot be split the
  // port is set to 0, so nothing left in it is taken for a real port.
  if (!SplitListenAddress(Config.MetricsListen, Address, Own.Metrics))
    Own.Metrics = 0;
  // Without a setting of its own the page takes the next port: 8703 gives 8704. Command port 0 has
  // no such neighbour and 65535 has no port above it, so both give 0.
  if (!Config.WebListen)
    Own.Web = Config.Port != 0 && Config.Port < 65535 ? Config.Port + 1 : 0;
  else if (!SplitListenAddress(*Config.WebListen, Address, Own.Web))
    Own.Web = 0;
  return Own;
}

std::string RefusedWebhookAddress(const sockaddr *Address, socklen_t Length,
                                  const TWebhookOwnPorts &Own) {
  std::optional<TPeer> Peer = PeerOf(Address, Length);
  return Peer ? PeerRefusal(*Peer, Own) : std::string();
}

void CheckWebhookUrl(const std::string &Url, const TWebhookOwnPorts &Own) {
  if (Url.size() > 2048)
    throw std::invalid_argument("The webhook address is longer than 2048 characters");
  // The cast matters where char is signed: bytes from 128 up would be negative there and be taken
  // for control characters.
  if (std::any_of(Url.begin(), Url.end(),
                  [](char C) { return static_cast<unsigned char>(C) <= 32 || C == 127; }))
    throw std::invalid_argument("The webhook address holds white space or a control character");
  TCurlUrl Parsed;
  if (curl_url_set(Parsed.Handle, CURLUPART_URL, Url.c_str(), 0) != CURLUE_OK)
    throw std::invalid_argument("The webhook address is not a valid http:// or https:// URL");
  std::string Scheme = Parsed.Part(CURLUPART_SCHEME);
  if (Scheme != "http" && Scheme != "https")
    throw std::invalid_argument("The webhook address must start with http:// or https://");
  const std::string Host = Parsed.Part(CURLUPART_HOST);
  if (Host.empty())
    throw std::invalid_argument("The webhook address has no host");
  // Without a port in the text libcurl supplies the scheme's own, 80 or 443, so an agent port is
  // recognised also when it is not written out.
  const int Port = std::atoi(Parsed.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  const std::string Refusal = HostRefusal(Host, static_cast<uint16_t>(Port), Own);
  if (!Refusal.empty())
    throw std::invalid_argument("The webhook address is " + Refusal);
}

std::string MaskedUrl(const std::string &Url) {
  TCurlUrl Parsed;
  // The text is not repeated in this case, since its secret parts cannot be told apart.
  if (curl_url_set(Parsed.Handle, CURLUPART_URL, Url.c_str(), 0) != CURLUE_OK)
    return "(an address that is not a valid URL)";
  std::string Text = Parsed.Part(CURLUPART_SCHEME) + "://";
  if (!Parsed.Part(CURLUPART_USER).empty() || !Parsed.Part(CURLUPART_PASSWORD).empty())
    Text += "***@";
  std::string Host = Parsed.Part(CURLUPART_HOST);
  Text += Host;
  std::string Port = Parsed.Part(CURLUPART_PORT);
  if (!Port.empty())
    Text += ":" + Port;
  Text += Parsed.Part(CURLUPART_PATH);
  if (!Parsed.Part(CURLUPART_QUERY).empty())
    Text += "?***";
  return Text;
}

std::string WebhookReceiverKey(const std::string &Url) {
  TCurlUrl Parsed;
  if (curl_url_set(Parsed.Handle, CURLUPART_URL, Url.c_str(), 0) != CURLUE_OK)
    return Url;
  std::string Host = Parsed.Part(CURLUPART_HOST);
  std::transform(Host.begin(), Host.end(), Host.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Parsed.Part(CURLUPART_SCHEME) + "://" + Host + ":" +
         Parsed.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}
