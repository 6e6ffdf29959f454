// XmlGetPath from the command server with scripted layers and a scripted running outage.

#include "Core.Command.Server.h"

#include "Core.Alerts.h"
#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Settings.h"
#include "HttpTestClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

const std::string PathTestBom = "\xEF\xBB\xBF";

// Runs the command server inside the test process. Its path and outage sources are lambdas that
// read the fixture's fields at each call, so a test scripts an answer by setting Snapshot and
// Outage before it asks.
class PathCommand : public ::testing::Test {
protected:
  void SetUp() override {
    // The order follows the references: the alert list is built on the database, the buffers on
    // the alert list, and the server takes all of them.
    Database = std::make_unique<TDatabase>(Dir.Path());
    Alerts = std::make_unique<TAlertList>(*Database);
    AlertBuffers = std::make_unique<TAlertBuffers>(*Alerts);
    Settings = std::make_unique<TSettings>(*Database);
    {
      // The settings are locked while the password is set, and the inner block gives the lock back
      // before the server is built.
      TLockGuard<TSettings> Guard(*Settings);
      Settings->SetPassword("pw");
    }
    TCommandServerOptions Options = TCommandServerOptions::FromConfig(TAgentConfig());
    // Port 0 lets the system pick a free port, so the real number is known only after Start and
    // the client has to be made last.
    Options.Port = 0;
    Options.LocalOnly = true;
    // The monitor and the speed test are null here, so the path answer has to come from the
    // snapshot and outage lambdas. Both return copies of the fields.
    Server = std::make_unique<THttpCommandServer>(
        TCommandParts{*Database, *Settings, *Alerts, *AlertBuffers,
                      [] { return static_cast<TUptimeMonitor *>(nullptr); },
                      [] { return static_cast<TSpeedTest *>(nullptr); },
                      [this] { return Snapshot; }, [] { return std::string(); },
                      [this] { return Outage; }},
        Options);
    Server->SetMethods(hmPost);
    Server->SetLoginMethods(hmPost);
    Server->Start();
    Client = std::make_unique<TCurlClient>(Server->Port());
  }
  void TearDown() override {
    // Reverse of the order in SetUp: the server holds references to the other parts, so it must be
    // gone before they are.
    Client.reset();
    Server.reset();
    Settings.reset();
    AlertBuffers.reset();
    Alerts.reset();
    Database.reset();
  }
  std::string Path() { return Client->Post(CommandRequest(XmlGetPath), "kovel", "pw").Body; }

  TTempDir Dir;
  std::unique_ptr<TDatabase> Database;
  std::unique_ptr<TAlertList> Alerts;
  std::unique_ptr<TAlertBuffers> AlertBuffers;
  std::unique_ptr<TSettings> Settings;
  std::unique_ptr<THttpCommandServer> Server;
  std::unique_ptr<TCurlClient> Client;
  // Plain fields without a lock of their own: change them between requests, not while one is being
  // answered.
  TPathSnapshot Snapshot;
  TRunningOutage Outage;
};

// An empty address or reason still gives an empty element, whereas an empty Since leaves its
// element out altogether.
std::string LayerXml(int Family, const char *Layer, const std::string &Address, const char *Source,
                     const char *State, const std::string &Reason, const std::string &Since) {
  return "<item><family>" + std::to_string(Family) + "</family><layer>" + Layer + "</layer>" +
         (Address.empty() ? std::string("<address/>") : "<address>" + Address + "</address>") +
         "<source>" + Source + "</source><state>" + State + "</state>" +
         (Reason.empty() ? std::string("<reason/>") : "<reason>" + Reason + "</reason>") +
         (Since.empty() ? std::string() : "<since>" + Since + "</since>") + "</item>";
}

} // namespace

TEST_F(PathCommand, EachLayerSaysWhatIsKnownOfItAndTheOutageWhereItIs) {
  // Built from local time and expected back as the same local clock time, so the result does not
  // depend on the time zone of the machine.
  const auto Found = LocalTimePoint(2026, 11, 2, 8, 0, 5);
  Snapshot.Enabled = true;
  Snapshot.Family[0].HasRoute = true;
  // The flag after the address decides the source: false is expected as "found", true as "manual",
  // as for the provider below.
  Snapshot.Family[0].Gateway = {"192.168.1.1", false, TLayerEcho::Answered, "", Found};
  Snapshot.Family[0].Provider = {"100.64.0.1", true, TLayerEcho::Silent, "", Found};
  Snapshot.Family[1].HasRoute = true;
  // The snapshot's own reason is empty here, yet the answer must explain the missing echo. A layer
  // that is merely Silent gets no reason.
  Snapshot.Family[1].Gateway = {"fe80::1", false, TLayerEcho::NeverAnswered, "", Found};
  // With no address, the reason in the snapshot is passed on as it stands, and the default time
  // means no since element.
  Snapshot.Family[1].Provider = {
      "", false, TLayerEcho::NotProbed, "no hop beyond the home network answers", {}};
  Outage = {TRunningOutage::TState::Down, TFaultVerdict::Provider,
            "router answers, provider's first hop silent", Found};
  const std::string Since = "2026-11-02T08:00:05";
  EXPECT_EQ(Path(), PathTestBom + "<root><path>" +
                        LayerXml(4, "gateway", "192.168.1.1", "found", "answers", "", Since) +
                        LayerXml(4, "provider", "100.64.0.1", "manual", "silent", "", Since) +
                        LayerXml(6, "gateway", "fe80::1", "found", "no-echo",
                                 "the router does not answer pings", Since) +
                        LayerXml(6, "provider", "", "found", "unknown",
                                 "no hop beyond the home network answers", "") +
                        "</path><outage><state>down</state><verdict>provider</verdict><text>router "
                        "answers, provider's first hop silent</text><since>" +
                        Since +
                        "</since></outage><command>XmlGetPath</command><status><value>1</value>"
                        "<message/></status></root>");

  // A family without a default route, a layer found but not probed yet; the line up.
  Snapshot.Family[1] = {};
  // An unprobed layer that has an address is "not measured yet". The cleared family has neither
  // address nor route, so its gateway is expected with "no default route" instead.
  Snapshot.Family[0].Gateway.LastEcho = TLayerEcho::NotProbed;
  // Without a verdict the element stays in the answer, empty, and the since time is still given
  // while the line is up.
  Outage = {TRunningOutage::TState::Up, std::nullopt, "", Found};
  const std::string Answer = Path();
  EXPECT_NE(Answer.find(LayerXml(4, "gateway", "192.168.1.1", "found", "unknown",
                                 "not measured yet", Since)),
            std::string::npos)
      << Answer;
  EXPECT_NE(Answer.find(LayerXml(6, "gateway", "", "found", "unknown", "no default route", "")),
            std::string::npos)
      << Answer;
  EXPECT_NE(Answer.find("<outage><state>up</state><verdict/><text/><since>" + Since +
                        "</since></outage>"),
            std::string::npos)
      << Answer;
}
