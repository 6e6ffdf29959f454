#include "IPUtil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sched.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

// Loopback echoes need a raw socket (root) or a ping_group_range that admits us.
static bool CanPing() {
  in_addr Loopback{htonl(INADDR_LOOPBACK)};
  uint32_t RoundTrip;
  return PingIPv4(Loopback, 1000, RoundTrip);
}

TEST(IPUtil, PingsLoopbackOnBothFamilies) {
  if (!CanPing())
    GTEST_SKIP() << "no ICMP socket allowed for this user";
  in_addr Loopback4{};
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &Loopback4), 1);
  uint32_t RoundTrip = 12345;
  uint8_t Ttl = 0;
  EXPECT_TRUE(PingIPv4(Loopback4, 1000, RoundTrip, Ttl));
  EXPECT_LT(RoundTrip, 1000u);
  EXPECT_EQ(Ttl, 64);

  in6_addr Loopback6 = IN6ADDR_LOOPBACK_INIT;
  RoundTrip = 12345;
  Ttl = 1;
  EXPECT_TRUE(PingIPv6(Loopback6, 1000, RoundTrip, Ttl));
  EXPECT_LT(RoundTrip, 1000u);
  EXPECT_EQ(Ttl, 0);
}

static int OpenDescriptors() {
  int Count = 0;
  for ([[maybe_unused]] const auto &Entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++Count;
  return Count;
}

// A pinger that runs for months opens its sockets once: every echo after the first of
// each family goes over the same one, and each echo still gets only its own reply.
TEST(IPUtil, KeptPingSocketsServeEveryEchoWithTheirOwnDescriptors) {
  if (!CanPing())
    GTEST_SKIP() << "no ICMP socket allowed for this user";
  in_addr Loopback4{htonl(INADDR_LOOPBACK)};
  in6_addr Loopback6 = IN6ADDR_LOOPBACK_INIT;
  TPingSockets Sockets;
  uint32_t RoundTrip = 0;
  uint8_t Ttl = 0;
  int Error = -1;
  const int Before = OpenDescriptors();
  ASSERT_TRUE(Sockets.Ping(AF_INET, &Loopback4, 1000, RoundTrip, Ttl, Error)) << Error;
  EXPECT_EQ(Ttl, 64);
  ASSERT_TRUE(Sockets.Ping(AF_INET6, &Loopback6, 1000, RoundTrip, Ttl, Error)) << Error;
  const int Open = OpenDescriptors();
  EXPECT_EQ(Open, Before + 2) << "one socket per family";
  // An echo whose reply comes after its time-out (0 ms) leaves that reply behind: the
  // next echo takes only its own.
  Sockets.Ping(AF_INET, &Loopback4, 0, RoundTrip, Ttl, Error);
  for (int I = 0; I < 20; ++I) {
    const int Family = I % 2 ? AF_INET6 : AF_INET;
    const void *Address = Family == AF_INET ? static_cast<const void *>(&Loopback4)
                                            : static_cast<const void *>(&Loopback6);
    RoundTrip = 12345;
    EXPECT_TRUE(Sockets.Ping(Family, Address, 1000, RoundTrip, Ttl, Error)) << I;
    EXPECT_EQ(Error, 0);
    EXPECT_LT(RoundTrip, 1000u);
  }
  EXPECT_EQ(OpenDescriptors(), Open);
}

TEST(IPUtil, ComputerNameIsTheFirstLabelCutTo15Characters) {
  // A private host name for one thread (UTS namespace), so the machine's stays.
  struct TCase {
    const char *HostName;
    const char *Expected;
  } Cases[] = {{"node1", "node1"},
               {"node1.example.org", "node1"},
               {"averyverylongcomputername.lan", "averyverylongco"},
               {"exactly15chars1", "exactly15chars1"}};
  std::thread Worker([&] {
    if (unshare(CLONE_NEWUTS) != 0) {
      GTEST_LOG_(INFO) << "no UTS namespace (needs root); checking the real name only";
      EXPECT_LE(GetLocalComputerName().size(), 15u);
      return;
    }
    for (const auto &C : Cases) {
      ASSERT_EQ(sethostname(C.HostName, strlen(C.HostName)), 0);
      EXPECT_EQ(GetLocalComputerName(), C.Expected) << C.HostName;
    }
  });
  Worker.join();
}

// A session keeps several echoes in flight on one socket while plain pings run beside
// it: each side gets its own replies only, on both families and both socket kinds.
TEST(IPUtil, EchoSessionKeepsEchoesInFlightBesidePlainPings) {
  if (!CanPing())
    GTEST_SKIP() << "no ICMP socket allowed for this user";
  in_addr Loopback4{htonl(INADDR_LOOPBACK)};
  in6_addr Loopback6 = IN6ADDR_LOOPBACK_INIT;
  struct TCase {
    const char *Name;
    int Family;
    const void *Address;
  } Cases[] = {{"IPv4", AF_INET, &Loopback4}, {"IPv6", AF_INET6, &Loopback6}};
  for (const TCase &Case : Cases) {
    TEchoSession Session(Case.Family, Case.Address);
    ASSERT_TRUE(Session.Valid()) << Case.Name;
    constexpr int Echoes = 5;
    for (int I = 0; I < Echoes; ++I)
      ASSERT_TRUE(Session.Send()) << Case.Name;
    uint32_t Plain = 12345;
    EXPECT_TRUE(Case.Family == AF_INET ? PingIPv4(Loopback4, 1000, Plain)
                                       : PingIPv6(Loopback6, 1000, Plain))
        << Case.Name;
    EXPECT_LT(Plain, 1000u) << Case.Name;
    int Replies = 0;
    double RoundTrip = -1;
    // Each reply may take as long as the session waits for one (a busy machine can
    // defer loopback traffic for a while); then no reply more may come.
    while (Replies < Echoes && Session.Receive(TEchoSession::MaxAgeMs, RoundTrip)) {
      ++Replies;
      EXPECT_GE(RoundTrip, 0) << Case.Name;
      EXPECT_LT(RoundTrip, TEchoSession::MaxAgeMs) << Case.Name;
    }
    EXPECT_EQ(Replies, Echoes) << Case.Name;
    EXPECT_FALSE(Session.Receive(200, RoundTrip)) << Case.Name << ": a reply too many";
  }
}

// The kernel stamps echoes on the wall clock; a step of it between send and reply must not
// make a round trip of a day, or a negative one.
TEST(IPUtil, RoundTripFromStampsStaysWithinWhatTheMonotonicClockSaw) {
  struct TCase {
    int64_t StampNs, MonotonicNs, Expected;
  } Cases[] = {
      {12000000, 12500000, 12000000},       // the stamps, more exact than user space
      {12500000, 12500000, 12500000},       // at the bound
      {86400012000000, 12500000, 12500000}, // wall clock set a day forward meanwhile
      {-3599988000000, 12500000, 12500000}, // set an hour back
      {0, 300000, 0},                       // loopback under a millisecond
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(BoundedRoundTripNs(C.StampNs, C.MonotonicNs), C.Expected) << C.StampNs;
}
