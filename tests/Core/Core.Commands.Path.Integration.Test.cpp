// XmlGetPath and XmlGetOutages of a real agent on loopback, with verdict rows put in
// its database by the sqlite3 tool while it runs.

#include "HttpTestClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The UTF-8 byte order mark. Bodies are compared byte for byte, so an expected text without it
// would differ at the first character.
const std::string PathBom = "\xEF\xBB\xBF";

// Closes the root element that the caller's text has opened, and expects status 1 with an empty
// message.
std::string PathTrailer(const char *Command) {
  return std::string("<command>") + Command +
         "</command><status><value>1</value><message/></status></root>";
}

class PathCommands : public ::testing::Test {
protected:
  // Start comes first because the client is built with the port of the started agent. GoogleTest
  // makes a new fixture for each test, so each one runs an agent process of its own.
  void SetUp() override {
    Agent.Start();
    Client = std::make_unique<TCurlClient>(Agent.Port());
  }

  // The ASSERT leaves only this helper when the tool exits with anything but 0: the test counts as
  // failed but still goes on to its comparisons.
  void Sqlite3(const std::string &SQL) {
    std::string Output;
    ASSERT_EQ(RunProgram({"sqlite3", Agent.DatabasePath(), SQL}, &Output), 0) << Output;
  }
  // Returns the body alone, so a refused request shows up as a differing text, not as a status.
  std::string Command(TXMLCommand Name,
                      const std::vector<std::pair<std::string, std::string>> &Values = {}) {
    return Client->Post(CommandRequest(Name, Values), "kovel", "").Body;
  }

  // Members are destroyed in reverse order, so the client goes before the agent it talks to.
  TAgentProcess Agent;
  std::unique_ptr<TCurlClient> Client;
};

// Split goes in as ready markup and the other texts go in unescaped. Reason may be empty, which
// gives an empty element, but not null, since its first character is read.
std::string OutageXml(const char *Day, const char *Started, const char *Kind, int Duration,
                      const char *Verdict, const char *Split, const char *Reason) {
  return std::string("<item><day>") + Day + "</day><started>" + Started + "</started><kind>" +
         Kind + "</kind><duration>" + std::to_string(Duration) + "</duration><verdict>" + Verdict +
         "</verdict>" + Split +
         (*Reason ? "<reason>" + std::string(Reason) + "</reason>" : std::string("<reason/>")) +
         "</item>";
}

// Takes the four figures in the order the INSERT statements list them, so 0, 30, 0, 10 can be
// carried over as they stand.
std::string SplitXml(int Home, int Provider, int Beyond, int Unknown) {
  return "<home>" + std::to_string(Home) + "</home><provider>" + std::to_string(Provider) +
         "</provider><beyond>" + std::to_string(Beyond) + "</beyond><unknown>" +
         std::to_string(Unknown) + "</unknown>";
}

} // namespace

TEST_F(PathCommands, OutagesAnswerThePeriodsAndHoursOfTheDaysOldestFirst) {
  // 2 May goes in before 1 May, so rows returned in the order of insertion would fail. In the
  // 'down' rows the four parts add up to the duration, as 0 + 30 + 0 + 10 = 40. The doubled quote
  // is SQL for one apostrophe.
  Sqlite3("INSERT INTO OUTAGE_VERDICT VALUES ('2024-05-02', '08:00:00', 'dns', 50, 'dns', 0, 0, "
          "0, 0, 'targets answer, no resolver answers');"
          "INSERT INTO OUTAGE_VERDICT VALUES ('2024-05-01', '12:00:05', 'down', 40, 'provider', "
          "0, 30, 0, 10, 'router answers, provider''s first hop silent');"
          "INSERT INTO OUTAGE_VERDICT VALUES ('2024-05-02', '08:00:00', 'down', 20, 'unknown', "
          "0, 0, 0, 20, 'not measured');"
          "INSERT INTO OUTAGE_VERDICT VALUES ('2024-05-09', '23:59:59', 'down', 5, 'home', 5, 0, "
          "0, 0, NULL);"
          "INSERT INTO HOUR_VERDICT VALUES ('2024-05-02', 8, 0, 0, 0, 7);"
          "INSERT INTO HOUR_VERDICT VALUES ('2024-05-01', 12, 1, 4, 2, 0);"
          "INSERT INTO HOUR_VERDICT VALUES ('2024-05-10', 0, 3, 0, 0, 0)");
  const std::string May1 =
      OutageXml("2024-05-01", "12:00:05", "down", 40, "provider", SplitXml(0, 30, 0, 10).c_str(),
                "router answers, provider's first hop silent");
  const std::string May2 =
      OutageXml("2024-05-02", "08:00:00", "dns", 50, "dns", SplitXml(0, 0, 0, 0).c_str(),
                "targets answer, no resolver answers") +
      OutageXml("2024-05-02", "08:00:00", "down", 20, "unknown", SplitXml(0, 0, 0, 20).c_str(),
                "not measured");
  // The reason of this row is NULL in the table and is expected as an empty element.
  const std::string May9 =
      OutageXml("2024-05-09", "23:59:59", "down", 5, "home", SplitXml(5, 0, 0, 0).c_str(), "");
  const std::string Hour1 =
      "<item><day>2024-05-01</day><hour>12</hour>" + SplitXml(1, 4, 2, 0) + "</item>";
  const std::string Hour2 =
      "<item><day>2024-05-02</day><hour>8</hour>" + SplitXml(0, 0, 0, 7) + "</item>";
  // Both ends of a period count: the first ends on 9 May and still holds the outage begun at
  // 23:59:59 that day, but not the hour of 10 May. The third matches no row and gets two empty
  // lists, still with status 1.
  struct TCase {
    const char *DateLo, *DateHi;
    std::string Outages, Hours;
  } const Cases[] = {
      {"2024-05-01", "2024-05-09", May1 + May2 + May9, Hour1 + Hour2},
      {"2024-05-02", "2024-05-02", May2, Hour2},
      {"2024-04-01", "2024-04-30", "", ""},
  };
  const auto List = [](const char *Name, const std::string &Items) {
    return Items.empty() ? "<" + std::string(Name) + "/>"
                         : "<" + std::string(Name) + ">" + Items + "</" + Name + ">";
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(Command(XmlGetOutages, {{"date-lo", C.DateLo}, {"date-hi", C.DateHi}}),
              PathBom + "<root>" + List("outages", C.Outages) + List("hours", C.Hours) +
                  PathTrailer("XmlGetOutages"))
        << C.DateLo;
}

TEST_F(PathCommands, PathWithoutLayerProbingIsOffInEveryLayer) {
  std::string Items;
  for (const char *Family : {"4", "6"})
    for (const char *Layer : {"gateway", "provider"})
      Items += std::string("<item><family>") + Family + "</family><layer>" + Layer +
               "</layer><address/><source>found</source><state>off</state><reason>path "
               "probing is off</reason></item>";
  const std::string Answer = Command(XmlGetPath);
  // The 19 is the length of the tags around the items: 12 characters for the opening root and
  // path, 7 for the closing path. What follows is left out of this comparison.
  EXPECT_EQ(Answer.substr(0, PathBom.size() + Items.size() + 19),
            PathBom + "<root><path>" + Items + "</path>")
      << Answer;
  EXPECT_NE(Answer.find(PathTrailer("XmlGetPath")), std::string::npos) << Answer;
}
