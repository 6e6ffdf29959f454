/*
 * Sends one UDP datagram to a target and collects the distinct names that agents answer with until
 * the listening window closes. ParseDiscoveryAddress turns text into a target, and the short
 * FindServers passes the shared DiscoveryTarget to the long one, which blocks its caller while it
 * listens.
 */
#include "GUI.FindServers.h"

#include "Common.Types.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

TDiscoveryTarget DiscoveryTarget;

namespace {

// Call it directly after the failed call, because a further call may overwrite errno.
[[noreturn]] void RaiseSocketError(const char *What) {
  throw std::system_error(errno, std::generic_category(), What);
}

} // namespace

TDiscoveryTarget ParseDiscoveryAddress(const std::string &Text) {
  TDiscoveryTarget Target;
  Target.Address = Text;
  if (size_t Colon = Text.rfind(':'); Colon != std::string::npos) {
    Target.Address = Text.substr(0, Colon);
    std::string Port = Text.substr(Colon + 1);
    // Length and digits are tested first, so std::stoi neither throws nor overflows: "123456"
    // fails by length, "99999" by the upper limit.
    if (Port.empty() || Port.size() > 5 ||
        Port.find_first_not_of("0123456789") != std::string::npos || std::stoi(Port) < 1 ||
        std::stoi(Port) > 65535)
      throw std::invalid_argument("Not a valid discovery port: " + Port);
    Target.Port = static_cast<uint16_t>(std::stoi(Port));
  }
  in_addr Address{};
  if (inet_pton(AF_INET, Target.Address.c_str(), &Address) != 1)
    throw std::invalid_argument("Not a valid IPv4 discovery address: " + Target.Address);
  return Target;
}

void FindServers(QStringList &Items) {
  FindServers(Items, DiscoveryTarget);
}

void FindServers(QStringList &Items, const TDiscoveryTarget &Target,
                 std::chrono::milliseconds Window) {
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Target.Port);
  if (inet_pton(AF_INET, Target.Address.c_str(), &To.sin_addr) != 1)
    throw std::invalid_argument("Not a valid IPv4 discovery address: " + Target.Address);

  TUniqueFd Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!Socket.Valid())
    RaiseSocketError("socket");
  int On = 1;
  // Without this option the kernel refuses to send to a broadcast address.
  if (setsockopt(Socket.Get(), SOL_SOCKET, SO_BROADCAST, &On, sizeof(On)) != 0)
    RaiseSocketError("setsockopt(SO_BROADCAST)");
  if (sendto(Socket.Get(), DiscoveryText, strlen(DiscoveryText), 0,
             reinterpret_cast<const sockaddr *>(&To), sizeof(To)) < 0)
    RaiseSocketError("sendto");

  using TClock = std::chrono::steady_clock;
  const auto Started = TClock::now();
  while (TClock::now() - Started < Window) {
    pollfd Poll{Socket.Get(), POLLIN, 0};
    // Waits a full window, not the rest of it: with 500 ms, an answer at 490 ms lets the loop
    // listen until about 990 ms.
    int Ready = poll(&Poll, 1, static_cast<int>(Window.count()));
    if (Ready < 0 && errno == EINTR)
      continue;
    if (Ready < 0)
      RaiseSocketError("poll");
    if (Ready == 0)
      continue;
    char Buffer[512];
    ssize_t Received = recv(Socket.Get(), Buffer, sizeof(Buffer), 0);
    // An ICMP error for an earlier datagram (nobody listening) ends no discovery.
    if (Received < 0 && (errno == ECONNREFUSED || errno == EINTR))
      continue;
    if (Received < 0)
      RaiseSocketError("recv");
    // Only an agent's answer names a computer; anything else on the socket is dropped.
    const std::string_view Answer(Buffer, static_cast<size_t>(Received));
    if (!IsDiscoveryAnswer(Answer))
      continue;
    const QString Name = QString::fromLatin1(Answer.data(), static_cast<qsizetype>(Answer.size()));
    // Covers names the caller passed in as well as repeated answers.
    if (!Items.contains(Name, Qt::CaseInsensitive))
      Items.append(Name);
  }
}
