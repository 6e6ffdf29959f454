/*
 * Answers UDP datagrams that hold exactly the discovery text with this host's name. The
 * constructor binds the sockets on the caller's thread, so that a bind failure reaches the caller,
 * and then starts the thread. That thread sleeps in poll until a datagram or the shutdown handle
 * wakes it, and answers through the socket the datagram came in on.
 */
#include "Core.Discovery.h"

#include "Common.HttpComm.h"
#include "IPUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

TDiscoveryListener::TDiscoveryListener(bool LocalOnly, int Port) : TCommonWaitableThread(false) {
  FSocket4 = OpenSocket(AF_INET, LocalOnly, Port);
  if (!LocalOnly) {
    try {
      FSocket6 = OpenSocket(AF_INET6, false, Port);
    } catch (const std::system_error &E) {
      // A host without IPv6 still answers over IPv4.
      if (E.code().value() != EAFNOSUPPORT && E.code().value() != EADDRNOTAVAIL)
        throw;
    }
  }
  // Started last, because the thread reads both socket members without a lock: they must not
  // change from here on.
  Start();
}

TDiscoveryListener::~TDiscoveryListener() {
  StopAndWait();
}

void TDiscoveryListener::ProtectedExecute() {
  while (!Terminated()) {
    pollfd Fds[3] = {
        {FShutdown.Handle(), POLLIN, 0}, {FSocket4.Get(), POLLIN, 0}, {FSocket6.Get(), POLLIN, 0}};
    int Count = FSocket6.Valid() ? 3 : 2;
    // On EINTR the revents keep their initial 0, so the loop below answers nothing and poll starts
    // over.
    if (::poll(Fds, Count, -1) < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "poll");
    // Entry 0 is the shutdown handle: it only wakes poll, and the while condition then ends the
    // loop.
    for (int I = 1; I < Count; ++I)
      if (Fds[I].revents & POLLIN)
        AnswerOne(Fds[I].fd);
  }
}

TUniqueFd TDiscoveryListener::OpenSocket(int Family, bool LocalOnly, int Port) {
  TUniqueFd Fd(::socket(Family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!Fd.Valid())
    throw std::system_error(errno, std::generic_category(), "UDP socket");
  sockaddr_storage Address{};
  socklen_t Length;
  if (Family == AF_INET) {
    auto *In = reinterpret_cast<sockaddr_in *>(&Address);
    In->sin_family = AF_INET;
    In->sin_port = htons(uint16_t(Port));
    In->sin_addr.s_addr = htonl(LocalOnly ? INADDR_LOOPBACK : INADDR_ANY);
    Length = sizeof(sockaddr_in);
  } else {
    // Without this the IPv6 wildcard socket would also claim the IPv4 port on Linux, and its bind
    // would collide with FSocket4.
    int On = 1;
    ::setsockopt(Fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &On, sizeof On);
    auto *In6 = reinterpret_cast<sockaddr_in6 *>(&Address);
    In6->sin6_family = AF_INET6;
    In6->sin6_port = htons(uint16_t(Port));
    In6->sin6_addr = in6addr_any;
    Length = sizeof(sockaddr_in6);
  }
  if (::bind(Fd.Get(), reinterpret_cast<sockaddr *>(&Address), Length) != 0)
    throw std::system_error(errno, std::generic_category(),
                            Format("Could not bind UDP port %d", Port));
  return Fd;
}

void TDiscoveryListener::AnswerOne(int Socket) {
  char Buffer[512];
  sockaddr_storage Sender{};
  socklen_t SenderLength = sizeof Sender;
  // MSG_TRUNC returns the datagram's full length: one of 600 bytes gives 600, above the 512 of the
  // buffer, and is dropped instead of being compared cut off.
  ssize_t Size = ::recvfrom(Socket, Buffer, sizeof Buffer, MSG_TRUNC | MSG_DONTWAIT,
                            reinterpret_cast<sockaddr *>(&Sender), &SenderLength);
  if (Size < 0 || size_t(Size) > sizeof Buffer)
    return;
  std::string Answer = DiscoveryAnswer(std::string(Buffer, size_t(Size)));
  if (!Answer.empty())
    ::sendto(Socket, Answer.data(), Answer.size(), MSG_DONTWAIT,
             reinterpret_cast<sockaddr *>(&Sender), SenderLength);
}

std::string DiscoveryAnswer(const std::string &Datagram) {
  if (Datagram != DiscoveryText)
    return std::string();
  std::string Name = GetLocalComputerName();
  for (char &C : Name)
    if (static_cast<unsigned char>(C) > 0x7F)
      C = '?';
  return Name;
}
