/*
 * Runs an HTTP server on loopback with one background thread that takes connections one after
 * another. Listen binds the socket, learns its port and starts Serve, which hands each accepted
 * connection to Stream when a streaming answer was given and to Answer otherwise, then closes it.
 * Answer notes the request in FRequests under the lock that Requests() also takes; Stream records
 * nothing. FStop ends the accept loop and the polling loops in Stream, so that the destructor can
 * join the thread.
 */
#include "CannedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace {
// The value of header Name (any case) in a header block, or empty.
std::string HeaderValue(const std::string &Headers, const std::string &Name) {
  std::string Lower = Headers;
  std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  // Name must be given in lower case, since it is looked up in a lowered copy; the value comes
  // back lowered too. The leading line break keeps the request line from matching, and the 3 added
  // below skips that break and the colon.
  size_t At = Lower.find("\r\n" + Name + ":");
  if (At == std::string::npos)
    return {};
  size_t Start = Lower.find_first_not_of(' ', At + Name.size() + 3);
  size_t End = Lower.find("\r\n", Start);
  return Start == std::string::npos ? std::string() : Lower.substr(Start, End - Start);
}

bool SendAll(int Connection, const std::string &Text) {
  for (size_t Sent = 0; Sent < Text.size();) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that has
    // hung up into an error return instead of a SIGPIPE that would end the test process.
    ssize_t Put = ::send(Connection, Text.data() + Sent, Text.size() - Sent, MSG_NOSIGNAL);
    if (Put <= 0)
      return false;
    Sent += static_cast<size_t>(Put);
  }
  return true;
}
} // namespace

TCannedHttpServer::TCannedHttpServer(TAnswer Answer, TExpect Expect)
    : FAnswer(std::move(Answer)), FExpect(Expect) {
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
  // The port is still 0 here, so bind picks a free one and getsockname reads it back.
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

std::vector<TCannedHttpServer::TRequest> TCannedHttpServer::Requests() const {
  std::lock_guard Lock(FRequestsLock);
  return FRequests;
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
  // The 2 keeps the line break after the last header, which HeaderValue needs to find where that
  // value ends.
  TRequest Seen{Request.substr(0, HeaderEnd + 2), 0};
  const bool Refused = FExpect == TExpect::Refuse &&
                       HeaderValue(Seen.Headers, "expect").rfind("100-continue", 0) == 0;
  // The body comes first, as a real server reads it; nobody tells the client to go on.
  const size_t Length =
      Refused ? 0 : std::strtoull(HeaderValue(Seen.Headers, "content-length").c_str(), nullptr, 10);
  // Part of the body may have arrived with the headers. With HeaderEnd 196, 300 bytes received and
  // a Length of 1000, 100 bytes count already and 900 are still to be read.
  Seen.BodyBytes = std::min(Length, Request.size() - HeaderEnd - 4);
  while (Seen.BodyBytes < Length) {
    ssize_t Got = ::recv(Connection, Buffer, std::min(sizeof Buffer, Length - Seen.BodyBytes), 0);
    if (Got <= 0)
      break;
    Seen.BodyBytes += static_cast<size_t>(Got);
  }
  {
    // Recorded before the answer goes out, so a client that has its answer finds its request in
    // Requests().
    std::lock_guard Lock(FRequestsLock);
    FRequests.push_back(Seen);
  }
  if (Refused) {
    SendAll(Connection, Response(417, "Expectation Failed"));
    return;
  }
  SendAll(Connection, FAnswer(Seen.Headers.substr(0, Seen.Headers.find("\r\n"))));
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
  // The first operand sets HeaderEnd, so the length is looked at only once the headers are
  // complete.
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
      // MSG_DONTWAIT sends just what fits now. A blocking send of a large piece to a client that
      // does not read would keep the thread from seeing FStop.
      ssize_t Put =
          ::send(Connection, Bytes.data() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (Put < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (Put <= 0)
        return false;
      Sent += static_cast<size_t>(Put);
    }
    // Even when all bytes went out, a stopping server reports false, so an answer that writes in a
    // loop knows to end.
    return !FStop;
  };
  FStreamAnswer(Request, Write);
}
