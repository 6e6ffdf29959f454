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
