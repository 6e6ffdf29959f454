// Hop-limited echoes through the fault lab's home router and provider router: every hop
// answers within microseconds on its veth link, so the answer of hop 1 is back before
// hop 2 is sent (the pending socket error that IP_RECVERR leaves must not end the trace).

#include "IPUtil.Trace.h"

#include "FaultLab.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

TEST(TraceHopsLab, EveryHopToTheTargetAnswersThoughTheRoutersAnswerAtOnce) {
  if (!TFaultLab::Available())
    GTEST_SKIP() << "needs root, network namespaces, nft and dnsmasq";
  TFaultLab Lab;
  struct TCase {
    int Domain;
    std::string Target;
    std::vector<std::string> Hops;
  };
  const TCase Cases[] = {
      {AF_INET, Lab.Targets()[0], {"192.168.77.1", "100.64.77.1"}},
      {AF_INET6, Lab.Targets()[3], {"fd77:77:1::1", "2001:db8:77:1::1"}},
  };
  for (const auto &Case : Cases) {
    in6_addr Address{};
    ASSERT_EQ(inet_pton(Case.Domain, Case.Target.c_str(), &Address), 1);
    TTraceResult Result;
    {
      TNetNsScope In(Lab.AgentNamespace());
      Result = TraceHops(Case.Domain, &Address, 8, 2000);
    }
    EXPECT_EQ(Result.Error, 0) << Case.Target;
    // Home router, provider router, then the target itself (on the Internet side's
    // loopback, one more hop than its link's address).
    EXPECT_EQ(Result.Reached, 3) << Case.Target;
    ASSERT_EQ(Result.Hops.size(), 8u) << Case.Target;
    EXPECT_EQ(Result.Hops[0], Case.Hops[0]) << Case.Target;
    EXPECT_EQ(Result.Hops[1], Case.Hops[1]) << Case.Target;
    EXPECT_EQ(Result.Hops[2], Case.Target) << Case.Target;
  }
}

} // namespace
