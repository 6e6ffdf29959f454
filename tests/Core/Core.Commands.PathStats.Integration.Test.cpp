// XmlGetPathStats from a running agent: the layers' echoes of a period as the recorder
// stored them in LAYER_LATENCY, over the whole period and per day.

#include "Core.DB.h"
#include "Core.LayerLatency.h"
#include "Core.WriteFaults.h"
#include "HttpTestClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

const std::string PathStatsBom = "\xEF\xBB\xBF";

// Two days: the router answers on both (after a change of its address on the second,
// where the new one answers more often), the provider's hop never on the second day;
// the IPv6 router never answers.
void StoreLayerEchoes(const std::string &Dir) {
  TDatabase Db(Dir);
  TLayerLatencyRecorder Recorder;
  const TDateTime May1 = EncodeDateTime({2024, 5, 1, 9, 30, 0, 0});
  const TDateTime May2 = EncodeDateTime({2024, 5, 2, 23, 10, 0, 0});
  const TEchoResult Lost{true, true, false, 0};
  auto Answer = [](uint32_t Ms) { return TEchoResult{true, true, true, Ms}; };
  for (uint32_t Ms : {1, 2, 3})
    Recorder.Record(May1, TPathLayer::Gateway, 4, "192.168.1.1", Answer(Ms));
  Recorder.Record(May1, TPathLayer::Provider, 4, "100.64.0.1", Answer(8));
  Recorder.Record(May1, TPathLayer::Provider, 4, "100.64.0.1", Lost);
  Recorder.Record(May2, TPathLayer::Gateway, 4, "192.168.1.1", Answer(4));
  for (uint32_t Ms : {5, 6, 7, 8, 9})
    Recorder.Record(May2, TPathLayer::Gateway, 4, "192.168.2.1", Answer(Ms));
  Recorder.Record(May2, TPathLayer::Provider, 4, "100.64.0.1", Lost);
  Recorder.Record(May2, TPathLayer::Gateway, 6, "fe80::1%eth0", Lost);
  // Not an echo at all: nothing counted.
  Recorder.Record(May2, TPathLayer::Provider, 6, "2001:db8::1", TEchoResult{});
  TLockGuard<TSQLiteDBEx> Guard(Db);
  RunInTransaction(Db, [&] { Recorder.Write(Db); });
}

std::string PathStatsFigures(const char *Family, const char *Layer, int Answered, int Lost,
                             const char *P50 = nullptr, const char *P95 = nullptr) {
  std::string Text = std::string("<family>") + Family + "</family><layer>" + Layer +
                     "</layer><answered>" + std::to_string(Answered) + "</answered><lost>" +
                     std::to_string(Lost) + "</lost>";
  if (P50)
    Text += std::string("<p50>") + P50 + "</p50><p95>" + P95 + "</p95>";
  return Text;
}

TEST(PathStatsCommand, AnswersPerLayerAndPerDayWithoutPercentilesOfSilentLayers) {
  TTempDir Data("vtr-data");
  StoreLayerEchoes(Data.Path());
  ASSERT_EQ(::chmod((Data.Path() + "/Vantor.DB").c_str(), 0600), 0);
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  TAgentProcess Agent(Options);
  Agent.Start();
  TCurlClient Client(Agent.Port());
  auto Ask = [&](const char *From, const char *To) {
    return Client
        .Post(CommandRequest(XmlGetPathStats, {{"date-lo", From}, {"date-hi", To}}), "kovel", "")
        .Body;
  };
  const std::string Trailer =
      "<command>XmlGetPathStats</command><status><value>1</value><message/></status></root>";
  EXPECT_EQ(
      Ask("2024-05-01", "2024-05-02"),
      PathStatsBom + "<root><layers><item><address>192.168.2.1</address>" +
          PathStatsFigures("4", "gateway", 9, 0, "5", "9") +
          "</item><item><address>100.64.0.1</address>" +
          PathStatsFigures("4", "provider", 1, 2, "8", "8") +
          "</item><item><address>fe80::1%eth0</address>" + PathStatsFigures("6", "gateway", 0, 1) +
          "</item></layers><days><item><day>2024-05-01</day>" +
          PathStatsFigures("4", "gateway", 3, 0, "2", "3") + "</item><item><day>2024-05-01</day>" +
          PathStatsFigures("4", "provider", 1, 1, "8", "8") + "</item><item><day>2024-05-02</day>" +
          PathStatsFigures("4", "gateway", 6, 0, "6", "9") + "</item><item><day>2024-05-02</day>" +
          PathStatsFigures("4", "provider", 0, 1) + "</item><item><day>2024-05-02</day>" +
          PathStatsFigures("6", "gateway", 0, 1) + "</item></days>" + Trailer);
  EXPECT_EQ(Ask("2024-06-01", "2024-06-30"), PathStatsBom + "<root><layers/><days/>" + Trailer);
  // The layers' rows are measurements: a reset deletes them with the others.
  EXPECT_EQ(Client.Post(CommandRequest(XmlReset), "kovel", "").Status, 200);
  EXPECT_EQ(Ask("2024-05-01", "2024-05-02"), PathStatsBom + "<root><layers/><days/>" + Trailer);
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
}

} // namespace
