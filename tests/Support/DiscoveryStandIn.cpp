/*
 * Answers datagrams on a free loopback UDP port with a fixed list of replies. The constructor
 * binds the socket before it starts the thread, so the port is known and early datagrams wait in
 * the queue. Serve then polls and replies until the destructor sets FStop.
 */
#include "DiscoveryStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

TDiscoveryStandIn::TDiscoveryStandIn(std::vector<std::string> Answers)
    : FAnswers(std::move(Answers)) {
  FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr *>(&Address), Length) != 0 ||
      ::getsockname(FSocket, reinterpret_cast<sockaddr *>(&Address), &Length) != 0)
    throw std::runtime_error("The stand-in discovery responder cannot bind");
  FPort = ntohs(Address.sin_port);
  FThread = std::thread([this] { Serve(); });
}

TDiscoveryStandIn::~TDiscoveryStandIn() {
  FStop = true;
  // The thread uses the socket until it leaves Serve, so the join comes before the close.
  FThread.join();
  ::close(FSocket);
}

void TDiscoveryStandIn::Serve() {
  while (!FStop) {
    pollfd Poll{FSocket, POLLIN, 0};
    // The 20 ms limit bounds how long an idle thread takes to see FStop.
    if (::poll(&Poll, 1, 20) <= 0)
      continue;
    char Buffer[512];
    sockaddr_in Sender{};
    socklen_t Length = sizeof Sender;
    if (::recvfrom(FSocket, Buffer, sizeof Buffer, 0, reinterpret_cast<sockaddr *>(&Sender),
                   &Length) < 0)
      continue;
    for (const std::string &Answer : FAnswers)
      ::sendto(FSocket, Answer.data(), Answer.size(), 0, reinterpret_cast<sockaddr *>(&Sender),
               Length);
  }
}
