// The agent's page in a real browser: Debian's headless Chromium, driven over WebDriver,
// against a real agent with a month of data. It logs in, opens each period, starts a
// speed test and logs out; the browser must report no console error and no blocked
// resource, the page's figures must be those vtrctl gives, and the page is pictured at
// phone and desktop sizes, light and dark (docs/screenshots with
// VTR_SCREENSHOTS_DIR=$PWD/docs/screenshots).

#include "Common.IsoText.h"
#include "ConsoleData.h"
#include "TestSupport.h"
#include "WebDriver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

using nlohmann::json;

namespace {

const char *const Password = "web-s3cret";

std::string ScreenshotFile(const std::string &Name) {
  const char *Dir = std::getenv("VTR_SCREENSHOTS_DIR");
  const std::string Folder = Dir && *Dir ? Dir : VTR_BINARY_DIR "/screenshots";
  std::filesystem::create_directories(Folder);
  return Folder + "/" + Name;
}

// A month of data that ends yesterday: the previous month's days and this month's
// so far (the agent writes today's rows itself), the data each test of this month moved,
// and speed tests off (none can succeed here: a new speed test worker starts one at
// once, and "Run now" another).
std::string MonthUpToYesterday() {
  const TDateTimeParts Today = DecodeDateTime(Now());
  const TDateTimeParts LastMonth = DecodeDateTime(MakeDate(Today.Year, Today.Month, 1) - 1);
  std::string Sql;
  const auto Add = [&Sql](const TMonthProfile &Profile) {
    Sql += MonthOfDataSql(Profile) + MonthOfLatencySql(Profile, 9, 16) +
           PercentileMonthSql(Profile, {{"127.0.0.1", 4, 0}}) + MonthOfVerdictsSql(Profile);
  };
  Add({LastMonth.Year, LastMonth.Month, LastMonth.Day, 300e6, 45e6, 14});
  if (Today.Day > 1)
    Add({Today.Year, Today.Month, Today.Day - 1, 300e6, 45e6, 14});
  // About two seconds at each direction's mean rate.
  Sql += "INSERT OR IGNORE INTO SPEED_BYTES SELECT TIMESTAMP, CAST(AVG_IN * 2 AS INTEGER), "
         "CAST(AVG_OUT * 2 AS INTEGER) FROM SPEED WHERE TIMESTAMP >= '" +
         IsoDateText(MakeDate(Today.Year, Today.Month, 1)) + "';\n";
  return Sql + SpeedTestOffSql;
}

TAgentOptions WebAgentOptions() {
  TAgentOptions Options;
  Options.Web = true;
  Options.Targets = {"127.0.0.1"};
  return Options;
}

class WebBrowser : public ::testing::Test {
protected:
  void SetUp() override {
    if (!TWebDriver::Available())
      GTEST_SKIP() << "chromium and chromedriver are not installed";
    Agent.Start(); // creates the database
    Agent.Stop();
    FillAgentDatabase(Agent, MonthUpToYesterday());
    Agent.Start();
    Host = "127.0.0.1:" + std::to_string(Agent.Port());
    Page = "http://127.0.0.1:" + std::to_string(Agent.WebPort()) + "/";
    const std::string File = Dir.WriteFile("password", std::string(Password) + "\n");
    std::string Output;
    ASSERT_EQ(
        RunProgram({VTRCTL_PATH, "--host", Host, "settings", "set", "--new-password-file", File},
                   &Output),
        0)
        << Output;
  }

  json Ctl(std::vector<std::string> Args) {
    std::vector<std::string> Argv = {"env", std::string("VTR_PASSWORD=") + Password, VTRCTL_PATH,
                                     "--host", Host};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    Argv.insert(Argv.end(), {"--format", "json"});
    std::string Output;
    EXPECT_EQ(RunProgram(Argv, &Output), 0) << Output;
    return json::parse(Output, nullptr, false);
  }

  // Every browser message since the last call that is an error or names a refused
  // resource.
  std::vector<std::string> Complaints() {
    std::vector<std::string> Found;
    for (const auto &[Level, Message] : Browser->BrowserLog())
      if (Level == "SEVERE" || Message.find("Refused") != std::string::npos ||
          Message.find("Content Security Policy") != std::string::npos)
        Found.push_back(Level + ": " + Message);
    return Found;
  }

  // Clicks Selector and waits until the page that the click leads to shows Done (a
  // navigation may still be under way when the click returns).
  void ClickAndWait(const std::string &Selector, const std::function<bool()> &Done) {
    Browser->Click(Selector);
    // A hang guard: the next page comes within a second.
    EXPECT_TRUE(WaitUntil(
        [&] {
          try {
            return Done();
          } catch (const std::exception &) {
            return false; // the old page went away while it was read
          }
        },
        std::chrono::seconds(20)))
        << Selector;
  }
  std::function<bool()> TitleIs(const std::string &Title) {
    return [this, Title] { return Browser->Title() == Title; };
  }
  std::function<bool()> Shows(const std::string &Selector) {
    return [this, Selector] { return Browser->Count(Selector) > 0; };
  }

  double DataValue(const std::string &Id) {
    return std::stod(Browser->Attribute("#" + Id, "data-value"));
  }

  // The page's figures of the open period and vtrctl's, read before and after it;
  // the agent writes its current hour meanwhile, so a changed answer means try again.
  void ExpectFiguresOfVtrctl() {
    const std::string From = Browser->Attribute("#range", "data-from");
    const std::string To = Browser->Attribute("#range", "data-to");
    for (int Try = 0; Try < 3; ++Try) {
      const json Before = Ctl({"period", From, To});
      Browser->Open(Browser->Url());
      const double Ping = DataValue("ping"), Loss = DataValue("loss"), Down = DataValue("downtime"),
                   In = DataValue("download"), Out = DataValue("upload");
      if (Ctl({"period", From, To}) != Before)
        continue;
      EXPECT_NEAR(Ping, Before["ping"]["ping_ms"].get<double>(), 1e-9);
      EXPECT_NEAR(Loss, Before["ping"]["loss"].get<double>(), 1e-12);
      EXPECT_EQ(Down, Before["downtime"]["duration_s"].get<double>());
      EXPECT_NEAR(In, Before["speed"]["max_in"].get<double>(), 1e-6);
      EXPECT_NEAR(Out, Before["speed"]["max_out"].get<double>(), 1e-6);
      return;
    }
    ADD_FAILURE() << "the agent's figures kept changing";
  }

  // The open period's newest down period, where the page says it was and where
  // `vtrctl outages` says it was.
  void ExpectNewestDownPeriodWhereVtrctlSays() {
    const json Outages = Ctl({"outages", Browser->Attribute("#range", "data-from"),
                              Browser->Attribute("#range", "data-to")});
    json Newest;
    for (const json &Row : Outages)
      if (Row["kind"] == "down")
        Newest = Row;
    ASSERT_TRUE(Newest.is_object()) << Outages.dump();
    ASSERT_TRUE(Newest["reason"].is_string()) << Newest.dump();
    const std::map<std::string, std::string> Texts = {{"home", "home network"},
                                                      {"beyond", "beyond the provider"}};
    const std::string Key = Newest["verdict"].get<std::string>();
    const std::string Text = Texts.count(Key) ? Texts.at(Key) : Key;
    const std::string Row = "section[aria-labelledby=down-h] tbody tr:first-child ";
    EXPECT_EQ(Browser->Text(Row + "th"), Newest["day"].get<std::string>() + " " +
                                             Newest["started"].get<std::string>().substr(0, 5));
    EXPECT_EQ(Browser->Text(Row + "td:nth-of-type(2)"),
              Text + " (" + Newest["reason"].get<std::string>() + ")");
  }

  // The speed test's state and the seconds to the next test as the page shows them and
  // as vtrctl gives them, read before and after it: the state may change meanwhile, and
  // the next test only comes nearer (unless one became due).
  void ExpectStatusOfVtrctl() {
    const auto StatusOf = [this] {
      const json Status = Ctl({"status"});
      return std::pair(
          Status["speed_test"].is_string() ? Status["speed_test"].get<std::string>() : "off",
          Status["next_speed_test_s"].is_number() ? Status["next_speed_test_s"].get<int64_t>()
                                                  : -1);
    };
    for (int Try = 0; Try < 3; ++Try) {
      const auto Before = StatusOf();
      Browser->Open(Browser->Url());
      const std::string Shown = Browser->Text("#speed-test");
      const bool HasNext = Browser->Count("#next-test") > 0;
      const int64_t Next =
          HasNext ? std::stoll(Browser->Attribute("#next-test", "data-value")) : -1;
      const auto After = StatusOf();
      if (After.first != Before.first || After.second > Before.second)
        continue;
      const std::map<std::string, std::string> Texts = {{"off", "Speed tests are off"},
                                                        {"idle", "Idle"},
                                                        {"upload", "Running (upload)"},
                                                        {"download", "Running (download)"}};
      EXPECT_EQ(Shown, Texts.count(Before.first) ? Texts.at(Before.first) : Before.first);
      // The listener that hands the page its tick count shows the next test.
      if (HasNext) {
        EXPECT_LE(Next, Before.second);
        EXPECT_GE(Next, After.second);
      }
      return;
    }
    ADD_FAILURE() << "the speed test's state kept changing";
  }

  void Picture(const std::string &Name, int Width, int Height,
               std::vector<std::string> Schemes = {"light", "dark"}) {
    Browser->Resize(Width, Height);
    for (const std::string &Scheme : Schemes) {
      Browser->ColorScheme(Scheme);
      // The layout fits the width: nothing to scroll sideways.
      EXPECT_LE(Browser->Execute("return document.documentElement.scrollWidth;").get<int>(), Width)
          << Name << " " << Scheme;
      std::ofstream(ScreenshotFile("web-" + Name + "-" + Scheme + ".png"), std::ios::binary)
          << Browser->Screenshot();
    }
    Browser->ColorScheme("light");
  }

  TAgentProcess Agent{WebAgentOptions()};
  TTempDir Dir;
  std::string Host, Page;
  std::unique_ptr<TWebDriver> Browser;
};

TEST_F(WebBrowser, LogsInShowsEachPeriodRunsATestAndLogsOut) {
  Browser = std::make_unique<TWebDriver>(1280, 800);
  Browser->Open(Page);
  EXPECT_EQ(Browser->Title(), "Vantor: log in");
  Browser->Type("#password", "wrong");
  ClickAndWait("#login", Shows("#login-error"));
  EXPECT_EQ(Browser->Text("#login-error"), "Wrong password.");
  // The refusal's status, and nothing else.
  const std::vector<std::string> Refusal = Complaints();
  ASSERT_EQ(Refusal.size(), 1u);
  EXPECT_NE(Refusal[0].find("/login - Failed to load resource: the server responded with a "
                            "status of 403"),
            std::string::npos)
      << Refusal[0];
  Browser->Type("#password", Password);
  ClickAndWait("#login", TitleIs("Vantor: Today"));
  ASSERT_EQ(Browser->Title(), "Vantor: Today");
  ExpectStatusOfVtrctl();
  EXPECT_EQ(Browser->Count("svg.chart[role=img]"), 3u);

  for (const char *Period : {"day", "week", "month"}) {
    const std::string Link = std::string("/?period=") + Period;
    ClickAndWait("a[href='" + Link + "']",
                 [&] { return Browser->Attribute("a[aria-current=page]", "href") == Link; });
    ExpectFiguresOfVtrctl();
    EXPECT_EQ(Complaints(), std::vector<std::string>()) << Period;
  }
  const std::string Today = IsoDateText(DateOf(Now()));
  if (Browser->Attribute("#range", "data-to") == Today) {
    // Not at midnight: the month's screen reader table has a row per day.
    EXPECT_EQ(Browser->Count("section[aria-labelledby=ping-h] tbody tr"), 30u);
  }
  ExpectNewestDownPeriodWhereVtrctlSays();
  Picture("desktop", 1280, 800);
  Picture("phone", 390, 844);
  // The whole month at once, for the README.
  Picture("desktop-full", 1280, 2200, {"light"});
  Browser->Resize(1280, 800);

  EXPECT_EQ(Browser->Text("#speed-test"), "Speed tests are off");
  EXPECT_EQ(Browser->Attribute("#run-test", "disabled"), "true");
  Ctl({"settings", "set", "--speed", "on"});
  Browser->Open(Page);
  ExpectStatusOfVtrctl();
  ClickAndWait("#run-test", Shows("#notice"));
  EXPECT_EQ(Browser->Text("#notice"), "Speed test started.");
  ClickAndWait("#logout", TitleIs("Vantor: log in"));
  Browser->Open(Page + "?period=month");
  EXPECT_EQ(Browser->Title(), "Vantor: log in");
  EXPECT_EQ(Complaints(), std::vector<std::string>());
}

} // namespace
