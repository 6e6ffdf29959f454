#include "CannedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

TCannedHttpServer::TCannedHttpServer(TAnswer Answer) : FAnswer(std::move(Answer)) {
  Listen();
}

TCannedHttpServer::TCannedHttpServer(TStreaming Streaming)
    : FStreamAnswer(std::move(Streaming.Answer)) {
  Listen();
}

void TCannedHttpServer::Listen() {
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
    if (FStreamAnswer)
      Stream(Connection);
    else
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

namespace {

// The Content-Length of a request's headers, 0 without one.
size_t ContentLength(const std::string &Headers) {
  std::string Lower = Headers;
  for (char &C : Lower)
    C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  const size_t At = Lower.find("\r\ncontent-length:");
  return At == std::string::npos ? 0 : std::stoul(Headers.substr(At + 17));
}

} // namespace

void TCannedHttpServer::Stream(int Connection) {
  std::string Request;
  char Buffer[65536];
  size_t HeaderEnd;
  while ((HeaderEnd = Request.find("\r\n\r\n")) == std::string::npos ||
         Request.size() < HeaderEnd + 4 + ContentLength(Request.substr(0, HeaderEnd))) {
    pollfd Poll{Connection, POLLIN, 0};
    if (FStop || ::poll(&Poll, 1, 20) < 0)
      return;
    if (!(Poll.revents & POLLIN))
      continue;
    ssize_t Got = ::recv(Connection, Buffer, sizeof Buffer, 0);
    if (Got <= 0)
      return;
    Request.append(Buffer, static_cast<size_t>(Got));
  }
  const TWrite Write = [this, Connection](std::string_view Bytes) {
    for (size_t Sent = 0; Sent < Bytes.size();) {
      pollfd Poll{Connection, POLLOUT, 0};
      if (FStop || ::poll(&Poll, 1, 20) < 0 || (Poll.revents & (POLLERR | POLLHUP)))
        return false;
      if (!(Poll.revents & POLLOUT))
        continue;
      ssize_t Put =
          ::send(Connection, Bytes.data() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (Put < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (Put <= 0)
        return false;
      Sent += static_cast<size_t>(Put);
    }
    return !FStop;
  };
  FStreamAnswer(Request, Write);
}
