/*
 * Answers DNS questions over UDP and TCP from one thread, with a reply that depends on the mode
 * set at that moment. Serve waits in a single poll for the wake pipe, the UDP socket, the
 * listening socket and the open TCP connections. Datagrams and complete TCP messages both end in
 * Reply, which parses the question, records it and builds the answer, or returns an empty string
 * when nothing is to be sent. The mode and the totals are atomics and the names are under a lock,
 * so a test can use them while the thread runs. The destructor wakes the thread through the pipe
 * and joins it before closing the sockets.
 */
#include "DnsResponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>

namespace {

// ParseQuestion refuses anything shorter, so Reply can read the ID and flags of a parsed query
// without checking its size again.
constexpr size_t HeaderSize = 12;

[[noreturn]] void ThrowErrno(const std::string &What) {
  throw std::system_error(errno, std::generic_category(), What);
}

// Network byte order: 0x01 0x2C gives 300. The casts keep a byte above 0x7F from being
// sign-extended where char is signed. The caller makes sure that At + 1 is inside Data.
uint16_t ReadU16(const std::string &Data, size_t At) {
  return static_cast<uint16_t>((static_cast<uint8_t>(Data[At]) << 8) |
                               static_cast<uint8_t>(Data[At + 1]));
}

void AppendU16(std::string &Data, uint16_t Value) {
  Data += static_cast<char>(Value >> 8);
  Data += static_cast<char>(Value & 0xFF);
}

// The question's name as text and the offset just past its type and class; 0 when the
// message holds no well-formed question (compression is not used in questions).
size_t ParseQuestion(const std::string &Query, std::string &Name) {
  // Offset 4 holds the question count; only messages with exactly one question are taken.
  if (Query.size() < HeaderSize || ReadU16(Query, 4) != 1)
    return 0;
  size_t At = HeaderSize;
  Name.clear();
  while (At < Query.size()) {
    const auto Length = static_cast<uint8_t>(Query[At]);
    if (Length == 0) {
      // For example.test the labels take 8 and 5 bytes, so the closing zero is at 12 + 13 = 25 and
      // the question ends at 30.
      At += 1 + 4; // the end of the name, QTYPE and QCLASS
      return At <= Query.size() ? At : 0;
    }
    // A label has at most 63 bytes; a larger value would be a compression pointer or a reserved
    // form. The second test keeps the label inside the message.
    if (Length > 63 || At + 1 + Length > Query.size())
      return 0;
    Name += (Name.empty() ? "" : ".") + Query.substr(At + 1, Length);
    At += 1 + Length;
  }
  return 0;
}

// An IPv4 or IPv6 address with a port; the length of the family's address.
socklen_t SocketAddress(const std::string &Text, int Port, sockaddr_storage &Address) {
  Address = {};
  auto &V4 = reinterpret_cast<sockaddr_in &>(Address);
  auto &V6 = reinterpret_cast<sockaddr_in6 &>(Address);
  if (inet_pton(AF_INET, Text.c_str(), &V4.sin_addr) == 1) {
    V4.sin_family = AF_INET;
    V4.sin_port = htons(static_cast<uint16_t>(Port));
    return sizeof V4;
  }
  if (inet_pton(AF_INET6, Text.c_str(), &V6.sin6_addr) == 1) {
    V6.sin6_family = AF_INET6;
    V6.sin6_port = htons(static_cast<uint16_t>(Port));
    return sizeof V6;
  }
  throw std::invalid_argument("Not a numeric address: " + Text);
}

int OpenSocket(int Type, const sockaddr_storage &Address, socklen_t Length) {
  // Non-blocking, so that a datagram or connection that is gone again after poll reported it
  // cannot hold up the only thread.
  const int Fd = ::socket(Address.ss_family, Type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (Fd < 0)
    ThrowErrno("socket");
  const int On = 1;
  ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  if (::bind(Fd, reinterpret_cast<const sockaddr *>(&Address), Length) != 0) {
    // close may change errno, and ThrowErrno reads it.
    const int Error = errno;
    ::close(Fd);
    errno = Error;
    ThrowErrno("bind");
  }
  return Fd;
}

} // namespace

TDnsResponder::TDnsResponder(const std::string &Address, int Port) : FAddress(Address) {
  sockaddr_storage Bound;
  socklen_t Length = SocketAddress(Address, Port, Bound);
  FUdp = OpenSocket(SOCK_DGRAM, Bound, Length);
  ::getsockname(FUdp, reinterpret_cast<sockaddr *>(&Bound), &Length);
  FPort = ntohs(Bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(Bound).sin_port
                                           : reinterpret_cast<sockaddr_in6 &>(Bound).sin6_port);
  try {
    // getsockname has put the actual port into Bound, so TCP binds the same port as UDP even when
    // the caller passed 0.
    FTcp = OpenSocket(SOCK_STREAM, Bound, Length);
    if (::listen(FTcp, 16) != 0)
      ThrowErrno("listen");
    if (::pipe2(FWake, O_CLOEXEC) != 0)
      ThrowErrno("pipe2");
  } catch (...) {
    // The destructor does not run for a constructor that throws, so what was opened is closed
    // here; -1 marks what was not.
    for (int Fd : {FUdp, FTcp, FWake[0], FWake[1]})
      if (Fd >= 0)
        ::close(Fd);
    throw;
  }
  FThread = std::thread([this] { Serve(); });
}

TDnsResponder::~TDnsResponder() {
  // Serve polls without a timeout, so a byte in the pipe is what makes it return.
  const char Byte = 0;
  if (::write(FWake[1], &Byte, 1) < 0) {
    // The thread still ends: the pipe is closed below only after the join.
  }
  FThread.join();
  for (int Fd : {FUdp, FTcp, FWake[0], FWake[1]})
    ::close(Fd);
}

std::vector<std::string> TDnsResponder::Names() const {
  std::lock_guard Guard(FLock);
  return FNames;
}

void TDnsResponder::Serve() {
  std::map<int, std::string> Streams; // connection -> bytes not yet a whole message
  for (;;) {
    // The first three places are fixed and the connections follow from index 3. One accepted in
    // this round is polled from the next.
    std::vector<pollfd> Fds = {{FWake[0], POLLIN, 0}, {FUdp, POLLIN, 0}, {FTcp, POLLIN, 0}};
    for (const auto &[Fd, Buffer] : Streams)
      Fds.push_back({Fd, POLLIN, 0});
    // An interrupted poll leaves the revents at zero, so the rest of the round does nothing and
    // the loop polls again.
    if (::poll(Fds.data(), Fds.size(), -1) < 0 && errno != EINTR)
      break;
    if (Fds[0].revents)
      break;
    if (Fds[1].revents)
      ServeDatagram();
    if (Fds[2].revents) {
      const int Fd = ::accept4(FTcp, nullptr, nullptr, SOCK_CLOEXEC);
      if (Fd >= 0)
        Streams[Fd];
    }
    for (size_t K = 3; K < Fds.size(); ++K) {
      if (!Fds[K].revents)
        continue;
      std::string &Buffer = Streams[Fds[K].fd];
      char Data[4096];
      const ssize_t Got = ::read(Fds[K].fd, Data, sizeof Data);
      if (Got <= 0) {
        ::close(Fds[K].fd);
        Streams.erase(Fds[K].fd);
        continue;
      }
      Buffer.append(Data, static_cast<size_t>(Got));
      ServeStream(Fds[K].fd, Buffer);
    }
  }
  for (const auto &[Fd, Buffer] : Streams)
    ::close(Fd);
}

void TDnsResponder::ServeDatagram() {
  char Data[4096];
  sockaddr_storage From{};
  socklen_t FromLength = sizeof From;
  const ssize_t Got =
      ::recvfrom(FUdp, Data, sizeof Data, 0, reinterpret_cast<sockaddr *>(&From), &FromLength);
  if (Got <= 0)
    return;
  const std::string Answer = Reply(std::string(Data, static_cast<size_t>(Got)), false);
  if (!Answer.empty())
    ::sendto(FUdp, Answer.data(), Answer.size(), 0, reinterpret_cast<sockaddr *>(&From),
             FromLength);
}

// Each message over TCP comes after its length in two bytes (RFC 1035, 4.2.2).
void TDnsResponder::ServeStream(int Fd, std::string &Buffer) {
  // One read may bring part of a message or several. With a length of 30, nothing is taken until
  // 32 bytes are there; what follows them stays for the next pass.
  while (Buffer.size() >= 2 && Buffer.size() >= 2u + ReadU16(Buffer, 0)) {
    const size_t Length = ReadU16(Buffer, 0);
    const std::string Query = Buffer.substr(2, Length);
    Buffer.erase(0, 2 + Length);
    ++FTcpQuestions;
    std::string Answer = Reply(Query, true);
    if (Answer.empty())
      continue;
    std::string Framed;
    AppendU16(Framed, static_cast<uint16_t>(Answer.size()));
    Framed += Answer;
    if (::write(Fd, Framed.data(), Framed.size()) < 0)
      return;
  }
}

std::string TDnsResponder::Reply(const std::string &Query, bool OverTcp) {
  std::string Name;
  const size_t QuestionEnd = ParseQuestion(Query, Name);
  if (QuestionEnd == 0)
    return std::string();
  FBytesIn += static_cast<int64_t>(Query.size());
  {
    std::lock_guard Guard(FLock);
    // Recorded before the mode is looked at, so a question that Silent leaves unanswered still
    // appears in Names.
    FNames.push_back(Name);
  }
  // Read once, so that a SetMode during the reply cannot mix two modes in one answer.
  const TMode Mode = FMode.load();
  if (Mode == TMode::Silent)
    return std::string();
  const bool Truncated = Mode == TMode::Truncate && !OverTcp;
  const bool WithRecord = Mode == TMode::NoError || (Mode == TMode::Truncate && OverTcp);
  const int Code = Mode == TMode::NxDomain   ? 3
                   : Mode == TMode::ServFail ? 2
                   : Mode == TMode::Refused  ? 5
                                             : 0;
  std::string Answer = Query.substr(0, 2); // the query's ID
  // QR, the query's opcode and RD, TC when truncated; RA and the response code.
  const auto Flags = static_cast<uint8_t>(Query[2]);
  // 0x79 keeps the opcode (0x78) and RD (0x01). A query with flags 0x01 gets 0x81, or 0x83 when
  // truncated.
  Answer += static_cast<char>(0x80 | (Flags & 0x79) | (Truncated ? 0x02 : 0));
  Answer += static_cast<char>(0x80 | Code);
  AppendU16(Answer, 1);                  // QDCOUNT
  AppendU16(Answer, WithRecord ? 1 : 0); // ANCOUNT
  AppendU16(Answer, 0);                  // NSCOUNT
  AppendU16(Answer, 0);                  // ARCOUNT
  // Only the question is copied back; additional records of the query are left out, which agrees
  // with the ARCOUNT of 0.
  Answer += Query.substr(HeaderSize, QuestionEnd - HeaderSize);
  if (WithRecord) {
    // The top two bits mark a pointer and the rest is the offset 12, which is HeaderSize, where
    // the question's name starts.
    AppendU16(Answer, 0xC00C); // the name: a pointer to the question's
    AppendU16(Answer, 1);      // A
    AppendU16(Answer, 1);      // IN
    AppendU16(Answer, 0);      // TTL, 60 s
    AppendU16(Answer, 60);
    AppendU16(Answer, 4);
    // The length is given because the second byte is zero and would end a plain C string.
    Answer += std::string("\xC0\x00\x02\x01", 4); // 192.0.2.1 (TEST-NET-1)
  }
  FBytesOut += static_cast<int64_t>(Answer.size());
  return Answer;
}
