// The real vtr-speedserver against clients that misbehave, on loopback.
#include "Common.Types.h"
#include "SpeedServer.Server.h"
#include "SpeedServerProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A TCP connection to 127.0.0.1:Port that sends Text and then stays open, reading
// nothing, until the object ends.
class THeldConnection {
public:
  THeldConnection(int Port, const std::string &Text) : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<uint16_t>(Port));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd.Get(), reinterpret_cast<sockaddr *>(&Address), sizeof Address) != 0 ||
        ::send(FFd.Get(), Text.data(), Text.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(Text.size()))
      throw std::runtime_error("cannot hold a connection to the speed server");
  }

  void Send(const std::string &Text) {
    ASSERT_EQ(::send(FFd.Get(), Text.data(), Text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(Text.size()));
  }

  // Whether the server has sent anything yet.
  bool Answered() const {
    pollfd Poll{FFd.Get(), POLLIN, 0};
    return ::poll(&Poll, 1, 0) == 1;
  }

  // The first bytes the server sent (up to 5 s), without reading further.
  std::string FirstBytes() {
    pollfd Poll{FFd.Get(), POLLIN, 0};
    char Buffer[64] = {};
    if (::poll(&Poll, 1, 5000) != 1)
      return {};
    ssize_t Got = ::recv(FFd.Get(), Buffer, sizeof Buffer, 0);
    return Got > 0 ? std::string(Buffer, static_cast<size_t>(Got)) : std::string();
  }

  // True while the server has neither sent anything nor closed the connection.
  bool Held() const {
    pollfd Poll{FFd.Get(), POLLIN | POLLRDHUP, 0};
    return ::poll(&Poll, 1, 0) == 0;
  }

private:
  TUniqueFd FFd;
};

// curl's HTTP status and body size for a request, "000 0" when it failed.
std::string Fetch(const std::string &Url, const std::vector<std::string> &Options = {}) {
  std::vector<std::string> Argv = {"curl",       "-s", "-o", "/dev/null",
                                   "--max-time", "10", "-w", "%{http_code} %{size_download}"};
  Argv.insert(Argv.end(), Options.begin(), Options.end());
  Argv.push_back(Url);
  std::string Output;
  RunProgram(Argv, &Output);
  return Output;
}

} // namespace

TEST(SpeedServer, PortInUseIsRefused) {
  TSpeedServerProcess First;
  std::string Output;
  int Status = RunProgram(
      {VTR_SPEEDSERVER_PATH, "--listen", "127.0.0.1:" + std::to_string(First.Port())}, &Output);
  EXPECT_EQ(Status, 1) << Output;
  EXPECT_NE(Output.find("cannot listen on 127.0.0.1:" + std::to_string(First.Port()) +
                        ": Address already in use"),
            std::string::npos)
      << Output;
  EXPECT_EQ(Fetch(First.BaseUrl() + "/__down?bytes=10"), "200 10");
}

// A SIGTERM that reaches the server while it is still starting must end it: the stop
// comes before, or while, the listener starts on another thread.
TEST(SpeedServer, AStopAsTheServerStartsEndsIt) {
  TSpeedServerLimits Limits;
  Limits.Threads = 2;
  for (int Round = 0; Round < 50; ++Round) {
    TSpeedServer Server({"127.0.0.1", 0}, "", "", 0, Limits);
    if (Round == 0)
      Server.Stop();
    std::thread Runner([&] { EXPECT_TRUE(Server.Run()); });
    Server.Stop();
    Runner.join();
  }
}

TEST(SpeedServer, HundredSlowClientsDoNotStallARealTransfer) {
  TSpeedServerProcess Server;
  std::vector<std::unique_ptr<THeldConnection>> Slow;
  for (int I = 0; I < 100; ++I)
    Slow.push_back(std::make_unique<THeldConnection>(
        Server.Port(), "GET /__down?bytes=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // Each slow client holds a connection in the middle of its request headers. The
  // transfer is served while they all still wait: not after their read time-out (10 s,
  // as long as Fetch waits) has dropped them. bench/speedserver.sh shows the rate.
  EXPECT_EQ(Fetch(Server.BaseUrl() + "/__down?bytes=20000000"), "200 20000000");
  size_t Held = 0;
  for (const auto &Connection : Slow)
    Held += Connection->Held();
  EXPECT_EQ(Held, Slow.size()) << "slow clients dropped before the transfer ended";
}

TEST(SpeedServer, OneAddressRunsOnlyItsShareOfTransfersAtOnce) {
  // At 1 Mbit/s a 100 MB download lasts for the whole test.
  TSpeedServerProcess Server(TSpeedServerProcess::TProtocol::Http, "127.0.0.1", "",
                             {"--rate", "1", "--max-transfers-per-address", "2"});
  const std::string Long = "GET /__down?bytes=100000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto First = std::make_unique<THeldConnection>(Server.Port(), Long);
  THeldConnection Second(Server.Port(), Long);
  // Both transfers run once their answers have begun.
  ASSERT_EQ(First->FirstBytes().substr(0, 12), "HTTP/1.1 200");
  ASSERT_EQ(Second.FirstBytes().substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(Fetch(Server.BaseUrl() + "/__down?bytes=10").substr(0, 4), "429 ");
  // The share comes back when a transfer ends.
  First.reset();
  std::string Again;
  for (int I = 0; I < 100 && Again != "200 10"; ++I) {
    Again = Fetch(Server.BaseUrl() + "/__down?bytes=10");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Again, "200 10");
}

TEST(SpeedServer, MaxBytesBoundsEveryRequest) {
  TSpeedServerProcess Server(TSpeedServerProcess::TProtocol::Http, "127.0.0.1", "",
                             {"--max-bytes", "1000"});
  struct {
    std::string Path;
    std::vector<std::string> Options;
    std::string Expected;
  } Cases[] = {
      {"/__down?bytes=1000", {}, "200 1000"},
      {"/__down?bytes=1001", {}, "400 "},
      {"/__up", {"--data-binary", std::string(1000, 'x')}, "200 "},
      {"/__up", {"--data-binary", std::string(1001, 'x')}, "413 "},
  };
  for (const auto &C : Cases) {
    std::string Got = Fetch(Server.BaseUrl() + C.Path, C.Options);
    EXPECT_EQ(Got.substr(0, C.Expected.size()), C.Expected) << C.Path << " " << Got;
  }
}

namespace {
// Everything the server sends on one connection until it closes it (up to 10 s).
std::string ReadToEnd(int Socket) {
  std::string Text;
  char Buffer[65536];
  pollfd Poll{Socket, POLLIN, 0};
  while (::poll(&Poll, 1, 10000) == 1) {
    ssize_t Got = ::recv(Socket, Buffer, sizeof Buffer, 0);
    if (Got <= 0)
      break;
    Text.append(Buffer, static_cast<size_t>(Got));
  }
  return Text;
}
} // namespace

// Uploads are read to their exact end whatever their framing, so that the request
// after each one (sent at once behind it, on the same connection) is served too.
TEST(SpeedServer, PipelinedUploadsOfEveryFramingAreReadToTheEnd) {
  TSpeedServerProcess Server;
  const std::string Large(3 * 1048576 + 17, 'x');
  struct {
    const char *Name;
    std::string Request;
    std::string Answer; // the body expected back
  } Cases[] = {
      {"Content-Length, large",
       "POST /__up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(Large.size()) +
           "\r\n\r\n" + Large,
       "{\"received\":3145745}\n"},
      {"Content-Length, small", "POST /__up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       "{\"received\":5}\n"},
      {"Content-Length 0", "POST /__up HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       "{\"received\":0}\n"},
      {"chunked",
       "POST /__up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n",
       "{\"received\":8}\n"},
      {"download after them",
       "GET /__down?bytes=4 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       std::string(4, '\0')},
  };
  std::string Requests;
  for (const auto &Case : Cases)
    Requests += Case.Request;
  TUniqueFd Socket(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(Server.Port()));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(Socket.Get(), reinterpret_cast<sockaddr *>(&Address), sizeof Address), 0);
  ASSERT_EQ(::send(Socket.Get(), Requests.data(), Requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(Requests.size()));
  const std::string Answers = ReadToEnd(Socket.Get());
  size_t At = 0;
  for (const auto &Case : Cases) {
    size_t Status = Answers.find("HTTP/1.1 ", At);
    ASSERT_NE(Status, std::string::npos) << Case.Name << "\n" << Answers;
    EXPECT_EQ(Answers.substr(Status, 12), "HTTP/1.1 200") << Case.Name;
    size_t Body = Answers.find("\r\n\r\n", Status);
    ASSERT_NE(Body, std::string::npos) << Case.Name;
    EXPECT_EQ(Answers.substr(Body + 4, Case.Answer.size()), Case.Answer) << Case.Name;
    At = Body + 4 + Case.Answer.size();
  }
  EXPECT_EQ(At, Answers.size()) << Answers.substr(At);
}

// An upload whose client goes away in the middle of the body ends its transfer: the
// address gets its share back, and the server goes on serving.
TEST(SpeedServer, AnUploadThatBreaksOffGivesItsShareBack) {
  TSpeedServerProcess Server(TSpeedServerProcess::TProtocol::Http, "127.0.0.1", "",
                             {"--max-transfers-per-address", "1"});
  const std::string Upload = "POST /__up HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n" +
                             std::string(1048576, 'x');
  auto Held = std::make_unique<THeldConnection>(Server.Port(), Upload);
  // Once a download is refused, the upload is running.
  std::string Refused;
  for (int I = 0; I < 100 && Refused.substr(0, 4) != "429 "; ++I) {
    // A download that the server took first had the share, and the upload was refused.
    if (Held->Answered())
      Held = std::make_unique<THeldConnection>(Server.Port(), Upload);
    Refused = Fetch(Server.BaseUrl() + "/__down?bytes=10");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(Refused.substr(0, 4), "429 ");
  Held.reset();
  std::string Again;
  for (int I = 0; I < 100 && Again != "200 10"; ++I) {
    Again = Fetch(Server.BaseUrl() + "/__down?bytes=10");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Again, "200 10");
}

// Clients that still ask for "100 Continue" (older agents, curl's own default) get it
// before they send the body, and then the answer.
TEST(SpeedServer, AnUploadThatAsksForContinueGetsItBeforeTheBody) {
  TSpeedServerProcess Server;
  THeldConnection Client(Server.Port(), "POST /__up HTTP/1.1\r\nHost: h\r\nContent-Length: "
                                        "5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(Client.FirstBytes(), "HTTP/1.1 100 Continue\r\n\r\n");
  Client.Send("hello");
  const std::string Answer = Client.FirstBytes();
  EXPECT_EQ(Answer.substr(0, 12), "HTTP/1.1 200") << Answer;
}
