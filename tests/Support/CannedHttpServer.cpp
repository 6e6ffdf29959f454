#include "CannedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

TCannedHttpServer::TCannedHttpServer(TAnswer Answer) : FAnswer(std::move(Answer)) {
  FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr *>(&Address), Length) != 0 ||
      ::listen(FListener, 16) != 0 ||
      ::getsockname(FListener, reinterpret_cast<sockaddr *>(&Address), &Length) != 0)
    throw std::runtime_error("The stand-in HTTP server cannot listen");
  FPort = ntohs(Address.sin_port);
  FThread = std::thread([this] { Serve(); });
}

TCannedHttpServer::~TCannedHttpServer() {
  FStop = true;
  FThread.join();
  ::close(FListener);
}

std::string TCannedHttpServer::Response(int Status, const std::string &Body,
                                        const std::string &Headers) {
  return "HTTP/1.1 " + std::to_string(Status) +
         " Canned\r\nContent-Length: " + std::to_string(Body.size()) + "\r\nConnection: close\r\n" +
         Headers + "\r\n" + Body;
}

void TCannedHttpServer::Serve() {
  while (!FStop) {
    pollfd Poll{FListener, POLLIN, 0};
    if (::poll(&Poll, 1, 20) <= 0)
      continue;
    int Connection = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (Connection < 0)
      continue;
    Answer(Connection);
    ::close(Connection);
  }
}

void TCannedHttpServer::Answer(int Connection) {
  std::string Request;
  char Buffer[65536];
  size_t HeaderEnd;
  while ((HeaderEnd = Request.find("\r\n\r\n")) == std::string::npos) {
    ssize_t Got = ::recv(Connection, Buffer, sizeof Buffer, 0);
    if (Got <= 0)
      return;
    Request.append(Buffer, static_cast<size_t>(Got));
  }
  // An upload's body is never read: the answer comes first, and libcurl, waiting for
  // "100 Continue", sends no body after a final answer.
  std::string Headers = Request.substr(0, HeaderEnd);
  std::string Text = FAnswer(Headers.substr(0, Headers.find("\r\n")));
  for (size_t Sent = 0; Sent < Text.size();) {
    ssize_t Put = ::send(Connection, Text.data() + Sent, Text.size() - Sent, MSG_NOSIGNAL);
    if (Put <= 0)
      return;
    Sent += static_cast<size_t>(Put);
  }
}
