#include "Core.DB.h"
#include "Core.PendingWrites.h"
#include "Core.ResponsivenessDB.h"
#include "Core.Speed.h"
#include "NetLab.h"
#include "SpeedServerProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {
constexpr uint64_t RateBits = 50'000'000;
constexpr int ResponderDelayMs = 3;

// Real time, but no pause between the transfers of a series: the test stays short.
class TNoPauseClock : public TSystemSpeedClock {
public:
  bool Pause(TEvent &Shutdown, int64_t) override {
    return Shutdown.WaitFor(std::chrono::milliseconds(0)) == TWaitResult::wrSignaled;
  }
};

struct TLink {
  const char *Name;
  std::chrono::milliseconds QueueLatency; // tbf's bound of its queue
  double MinLoadedP90, MaxLoadedP90;
  const char *Grade;
};

// One speed test from a client through a router to a server, the router's queue toward
// each side shaped to 50 Mbit/s (as the modem of a home line is); stored in a real
// database as the agent stores it and read back from there. The queue must sit on a
// forwarding hop: a host keeps the queue of its own connections short (TCP small queues).
TResponsiveness MeasureAcross(TDatabase &Db, const TLink &Link) {
  TNetLab Lab;
  const std::string Client = Lab.AddNamespace("rspc"), Router = Lab.AddNamespace("rspr"),
                    Far = Lab.AddNamespace("rsps");
  TVethLink Near = Lab.Connect(Client, Router);
  TVethLink Line = Lab.Connect(Router, Far);
  Lab.Sysctl(Router, "net.ipv4.ip_forward", "1");
  Lab.Exec(Client, {"ip", "route", "add", Line.AddressB4 + "/32", "via", Near.AddressB4});
  Lab.Exec(Far, {"ip", "route", "add", Near.AddressA4 + "/32", "via", Line.AddressA4});
  Lab.ShapeTbf(Router, Line.DeviceA, RateBits, 0, Link.QueueLatency); // upload
  Lab.ShapeTbf(Router, Near.DeviceB, RateBits, 0, Link.QueueLatency); // download
  // Loss-based congestion control (CUBIC, Reno: what most hosts run) fills the queue it
  // is given, as at home; a host default of BBR would keep the queue short on its own.
  for (const std::string &Namespace : {Client, Far})
    Lab.Sysctl(Namespace, "net.ipv4.tcp_congestion_control", "reno");
  TIcmpResponder Responder(Far);
  Responder.SetDefault(TIcmpAction::Reply(ResponderDelayMs));
  TSpeedServerProcess Server(TSpeedServerProcess::TProtocol::Http, Line.AddressB4, Far);

  TSpeedTestOptions Options;
  Options.BaseUrl = Server.BaseUrl();
  Options.Clock = std::make_shared<TNoPauseClock>();
  Options.SampleMs = 1000;
  TLatencyProbeOptions Probe;
  Probe.Targets = {Line.AddressB4};
  Probe.IdleWindowMs = 1000;
  Options.Latency = std::make_shared<TLatencyProbe>(Probe);
  TNetNsScope In(Client);    // the test's thread and its sockets live in the client
  TPendingWrites Writes(Db); // no writer: each result is stored at once
  TSpeedTest Test(Options);
  Test.OnSuccess = [&Test, &Writes, &Db](TSpeedItem &Upload, TSpeedItem &Download) {
    SaveSpeedTestResult(Writes, Db, Upload, Download, Test.RunLatency());
  };
  Test.Run();
  for (int I = 0; I < 3000 && Test.FinishedRuns() < 1; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Test.LastRunSucceeded()) << Test.LastFailure();

  TResponsiveness Stored;
  TLockGuard<TSQLiteDBEx> Guard(Db);
  TSQLiteQuery Query(Db, "SELECT TIMESTAMP FROM SPEED ORDER BY TIMESTAMP DESC LIMIT 1");
  EXPECT_TRUE(Db.Next());
  const TDateTime Time = Db.GetFieldAsDateTime(0);
  Query.Free();
  EXPECT_TRUE(ReadResponsiveness(Db, Time, Stored)) << "no row beside the SPEED row";
  return Stored;
}

TEST(ResponsivenessLab, QueueDepthOfTheLineDecidesLoadedLatencyAndGrade) {
  if (!TNetLab::Available())
    GTEST_SKIP() << "needs root and network namespaces";
  TTempDir Dir;
  TDatabase Db(Dir.Path());
  const TLink Links[] = {
      // A queue bounded at 300 ms adds at most about 300 ms: grade D, not yet F.
      {"deep queue (tbf latency 300ms)", std::chrono::milliseconds(300), 200, 1e9, "D"},
      {"deeper queue (tbf latency 600ms)", std::chrono::milliseconds(600), 400, 1e9, "F"},
      {"shallow queue (tbf latency 5ms)", std::chrono::milliseconds(5), 0, 20, "A"},
  };
  for (const TLink &Link : Links) {
    TResponsiveness Value = MeasureAcross(Db, Link);
    ASSERT_TRUE(Value.Idle) << Link.Name;
    const double LoadedP90 = Value.WorstLoadedP90().value_or(-1);
    std::printf("%s: idle %.1f ms, download p50/p90 %.1f/%.1f ms (tcp %.1f/%.1f), upload "
                "p50/p90 %.1f/%.1f ms (tcp %.1f/%.1f), %d RPM, grade %s\n",
                Link.Name, *Value.Idle, Value.Download.Icmp.P50, Value.Download.Icmp.P90,
                Value.Download.Tcp.P50, Value.Download.Tcp.P90, Value.Upload.Icmp.P50,
                Value.Upload.Icmp.P90, Value.Upload.Tcp.P50, Value.Upload.Tcp.P90, Value.Rpm,
                LatencyGrade(Value).c_str());
    EXPECT_NEAR(*Value.Idle, ResponderDelayMs, 1.0) << Link.Name;
    EXPECT_GE(LoadedP90, Link.MinLoadedP90) << Link.Name;
    EXPECT_LE(LoadedP90, Link.MaxLoadedP90) << Link.Name;
    EXPECT_EQ(LatencyGrade(Value), Link.Grade) << Link.Name;
    EXPECT_GT(Value.Rpm, 0) << Link.Name;
  }
}
} // namespace
