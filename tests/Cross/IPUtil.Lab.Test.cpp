#include "IPUtil.h"
#include "NetLab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

using namespace std::chrono;

namespace {

// How late an answer may come on a busy machine: softirq work deferred to
// ksoftirqd has delayed packets by 100 ms on a loaded two-core machine. The lower
// bounds are what shows that each reply was matched right; the upper bound only
// catches gross errors (units, a wrong send time).
constexpr uint32_t SlackMs = 400;

// The pinger lives in namespace "cli", the responder answers in "srv". The
// client namespace admits every group to ICMP datagram sockets, so both socket
// kinds can run there.
class PingLab : public ::testing::TestWithParam<std::tuple<TPingSocketKind, int>> {
protected:
  static void SetUpTestSuite() {
    if (!TNetLab::Available())
      return;
    Lab = std::make_unique<TNetLab>();
    Link = Lab->Connect(Lab->AddNamespace("cli"), Lab->AddNamespace("srv"));
    Lab->Sysctl(Link.NamespaceA, "net.ipv4.ping_group_range", "0 2147483647");
    Responder = std::make_unique<TIcmpResponder>(Link.NamespaceB);
  }
  static void TearDownTestSuite() {
    Responder.reset();
    Lab.reset();
  }
  void SetUp() override {
    if (!Lab)
      GTEST_SKIP() << "needs root and network namespaces";
    SetPingSocketKind(std::get<0>(GetParam()));
    Responder->Script({});
    Responder->SetDefault(TIcmpAction::Reply(0));
  }
  void TearDown() override { SetPingSocketKind(TPingSocketKind::pskAuto); }

  bool V6() const { return std::get<1>(GetParam()) == AF_INET6; }

  // One echo from the client namespace to Address (the responder by default).
  bool Ping(uint32_t TimeoutMs, uint32_t &RoundTrip, uint8_t &Ttl, std::string Address = "") {
    if (Address.empty())
      Address = V6() ? Link.AddressB6 : Link.AddressB4;
    TNetNsScope In(Link.NamespaceA);
    if (V6()) {
      in6_addr Destination{};
      EXPECT_EQ(inet_pton(AF_INET6, Address.c_str(), &Destination), 1);
      return PingIPv6(Destination, TimeoutMs, RoundTrip, Ttl);
    }
    in_addr Destination{};
    EXPECT_EQ(inet_pton(AF_INET, Address.c_str(), &Destination), 1);
    return PingIPv4(Destination, TimeoutMs, RoundTrip, Ttl);
  }

  static inline std::unique_ptr<TNetLab> Lab;
  static inline TVethLink Link;
  static inline std::unique_ptr<TIcmpResponder> Responder;
};

TEST_P(PingLab, ReportsScriptedDelayInWholeMillisecondsAndTtl) {
  for (int Delay : {0, 7, 35}) {
    Responder->Script({TIcmpAction::Reply(Delay)});
    uint32_t RoundTrip = 12345;
    uint8_t Ttl = 1;
    ASSERT_TRUE(Ping(1000, RoundTrip, Ttl)) << Delay;
    // Exact on an idle machine (the benchmark counts that); a loaded one can
    // send the answer a little late, never early.
    EXPECT_GE(RoundTrip, static_cast<uint32_t>(Delay)) << Delay;
    EXPECT_LE(RoundTrip, static_cast<uint32_t>(Delay) + SlackMs) << Delay;
    EXPECT_EQ(Ttl, V6() ? 0 : 64) << Delay;
  }
}

TEST_P(PingLab, DroppedRequestTimesOut) {
  Responder->Script({TIcmpAction::Drop()});
  uint32_t RoundTrip;
  uint8_t Ttl;
  auto Start = steady_clock::now();
  EXPECT_FALSE(Ping(300, RoundTrip, Ttl));
  auto Elapsed = duration_cast<milliseconds>(steady_clock::now() - Start).count();
  EXPECT_GE(Elapsed, 300);
  EXPECT_LT(Elapsed, 10000); // a hang guard: only a ping that ignores its time-out gets here
}

TEST_P(PingLab, UnreachableErrorIsAFailureWithoutWaitingForTheTimeOut) {
  Responder->Script({TIcmpAction::Unreachable()});
  uint32_t RoundTrip;
  uint8_t Ttl;
  // A time-out far beyond the hang guard below: a ping that waited for it fails the
  // test, however busy the machine is.
  auto Start = steady_clock::now();
  EXPECT_FALSE(Ping(30000, RoundTrip, Ttl));
  EXPECT_LT(steady_clock::now() - Start, seconds(10));
  // No route at all fails as well, at once.
  Start = steady_clock::now();
  EXPECT_FALSE(Ping(30000, RoundTrip, Ttl, V6() ? "fd00:99::1" : "10.99.0.1"));
  EXPECT_LT(steady_clock::now() - Start, seconds(10));
}

TEST_P(PingLab, ForeignRepliesAndErrorsAreIgnored) {
  // Before the real answer (after 15 ms) come an echo reply with another
  // identifier, one with another sequence number and an unreachable error about
  // someone else's echo request.
  TIcmpAction Action = TIcmpAction::Reply(15);
  Action.ForeignFirst = true;
  Responder->Script({Action});
  uint32_t RoundTrip = 0;
  uint8_t Ttl;
  ASSERT_TRUE(Ping(1000, RoundTrip, Ttl));
  EXPECT_GE(RoundTrip, 15u);
  EXPECT_LE(RoundTrip, 15u + SlackMs);
}

TEST_P(PingLab, TwoPingersAtOnceEachGetTheirOwnReply) {
  // The first request is answered after a second, the second after 10 ms, so the
  // second pinger's reply arrives while the first is still waiting. The first
  // delay is longer than the second's answer can take on a busy machine.
  constexpr uint32_t FirstDelayMs = 1000, SecondDelayMs = 10;
  static_assert(SecondDelayMs + SlackMs < FirstDelayMs);
  Responder->Script({TIcmpAction::Reply(FirstDelayMs), TIcmpAction::Reply(SecondDelayMs)});
  int Before = Responder->Requests();
  auto First = std::async(std::launch::async, [&] {
    uint32_t RoundTrip = 0;
    uint8_t Ttl;
    bool Ok = Ping(FirstDelayMs + 4000, RoundTrip, Ttl);
    return std::make_pair(Ok, RoundTrip);
  });
  auto Deadline = steady_clock::now() + seconds(10); // a hang guard
  while (Responder->Requests() == Before && steady_clock::now() < Deadline)
    std::this_thread::sleep_for(milliseconds(1));
  uint32_t RoundTrip = 0;
  uint8_t Ttl;
  EXPECT_TRUE(Ping(1000, RoundTrip, Ttl));
  EXPECT_GE(RoundTrip, SecondDelayMs);
  EXPECT_LE(RoundTrip, SecondDelayMs + SlackMs) << "took the first pinger's reply";
  auto [Ok, FirstRoundTrip] = First.get();
  EXPECT_TRUE(Ok);
  EXPECT_GE(FirstRoundTrip, FirstDelayMs) << "took the second pinger's reply";
  EXPECT_LE(FirstRoundTrip, FirstDelayMs + SlackMs);
}

std::string KindName(const ::testing::TestParamInfo<PingLab::ParamType> &Info) {
  std::string Kind = std::get<0>(Info.param) == TPingSocketKind::pskRaw ? "Raw" : "Datagram";
  return Kind + (std::get<1>(Info.param) == AF_INET6 ? "IPv6" : "IPv4");
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, PingLab,
                         ::testing::Combine(::testing::Values(TPingSocketKind::pskRaw,
                                                              TPingSocketKind::pskDatagram),
                                            ::testing::Values(AF_INET, AF_INET6)),
                         KindName);

} // namespace
