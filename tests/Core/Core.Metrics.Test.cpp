// The states a scrape shows (connection, down period, families, mail queue) as the
// installed source gives them, and none without one.

#include "Core.Metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The value of the sample line that starts with Series ("name{labels}"), or -1.
double StateSample(const std::string &Body, const std::string &Series) {
  // The leading newline and the trailing space tie the match to a whole series at the start of a
  // line, so a longer name with the same beginning or end does not count.
  const size_t At = Body.find("\n" + Series + " ");
  // The 2 skips that newline and that space, and atof stops at the end of the number. -1 can stand
  // for a missing line because no series read through here is expected to be negative.
  return At == std::string::npos ? -1 : std::atof(Body.c_str() + At + Series.size() + 2);
}

TMetricsStates StatesWhileDown() {
  TMetricsStates States;
  States.Connection = csDown;
  States.DownSeconds = 42;
  // Each entry is family, state and seconds down, so {6, csDown, 17} should show as up 0 and down
  // 17.
  States.Families = {{4, csUp, 0}, {6, csDown, 17}};
  States.MailQueued = 3;
  return States;
}

TMetricsStates StatesUpWithoutFamilies() {
  TMetricsStates States;
  States.Connection = csUp;
  States.DownSeconds = 99; // not down: no length shows
  // csNone is an unknown state, which must leave the line out rather than show 0.
  States.Families = {{4, csNone, 0}};
  return States;
}

// One object goes through the cases in order, so the later rows also prove that nothing of an
// earlier source stays behind.
TEST(AgentMetricsStates, AScrapeShowsWhatTheSourceGivesAndNothingWithoutOne) {
  TAgentMetrics Metrics;
  const char *const UpNow = "vantor_connection_up";
  const char *const DownNow = "vantor_down_seconds";
  const char *const Queued = "vantor_email_queued_messages";
  const char *const Up4 = "vantor_family_up{family=\"ipv4\"}";
  const char *const Up6 = "vantor_family_up{family=\"ipv6\"}";
  const char *const Down6 = "vantor_family_down_seconds{family=\"ipv6\"}";
  struct TCase {
    const char *Name;
    bool Installed;
    TMetricsStates (*States)();
    // Without a source the down period and the mail queue are still there as 0, while the
    // connection and family lines disappear.
    double Up, Down, Mail, Family4, Family6, Family6Down; // -1: no such line
  } Cases[] = {
      {"no source", false, nullptr, -1, 0, 0, -1, -1, -1},
      {"down", true, StatesWhileDown, 0, 42, 3, 1, 0, 17},
      {"up, families unknown", true, StatesUpWithoutFamilies, 1, 0, 0, -1, -1, -1},
      {"down again", true, StatesWhileDown, 0, 42, 3, 1, 0, 17},
      {"source removed", false, nullptr, -1, 0, 0, -1, -1, -1},
  };
  for (const TCase &C : Cases) {
    if (C.Installed)
      Metrics.SetStateSource(C.States);
    else
      Metrics.SetStateSource({});
    const std::string Body = Metrics.Scrape();
    EXPECT_EQ(StateSample(Body, UpNow), C.Up) << C.Name << "\n" << Body;
    EXPECT_EQ(StateSample(Body, DownNow), C.Down) << C.Name;
    EXPECT_EQ(StateSample(Body, Queued), C.Mail) << C.Name;
    EXPECT_EQ(StateSample(Body, Up4), C.Family4) << C.Name;
    EXPECT_EQ(StateSample(Body, Up6), C.Family6) << C.Name;
    EXPECT_EQ(StateSample(Body, Down6), C.Family6Down) << C.Name;
  }
}

TEST(AgentMetricsStates, LayerStatesComeAndGoWithTheirLayers) {
  TAgentMetrics Metrics;
  // The family label is "4" or "6" here, not "ipv4" or "ipv6" as in the family series.
  const std::string Gateway4 = "vantor_path_layer_state{family=\"4\",layer=\"gateway\"}";
  const std::string Provider4 = "vantor_path_layer_state{family=\"4\",layer=\"provider\"}";
  const std::string Gateway6 = "vantor_path_layer_state{family=\"6\",layer=\"gateway\"}";
  struct TCase {
    const char *Name;
    std::vector<TMetricsStates::TLayer> Layers;
    // Kept as text because -1 is a real value here (unknown) and could not also mean a missing
    // line.
    const char *Gateway4, *Provider4, *Gateway6; // the sample's text; null: no such line
  } Cases[] = {
      {"off", {}, nullptr, nullptr, nullptr},
      {"answers, silent, unknown",
       {{4, TPathLayer::Gateway, 1}, {4, TPathLayer::Provider, 0}, {6, TPathLayer::Gateway, -1}},
       "1",
       "0",
       "-1"},
      {"IPv6 gone", {{4, TPathLayer::Gateway, 0}, {4, TPathLayer::Provider, 1}}, "0", "1", nullptr},
      {"off again", {}, nullptr, nullptr, nullptr},
  };
  for (const TCase &C : Cases) {
    Metrics.SetStateSource([&C] {
      TMetricsStates States;
      States.Layers = C.Layers;
      return States;
    });
    const std::string Body = Metrics.Scrape();
    for (const auto &[Series, Value] :
         {std::pair{Gateway4, C.Gateway4}, std::pair{Provider4, C.Provider4},
          std::pair{Gateway6, C.Gateway6}}) {
      const size_t At = Body.find("\n" + Series + " ");
      if (!Value) {
        EXPECT_EQ(At, std::string::npos) << C.Name << ": " << Series << "\n" << Body;
        continue;
      }
      // Fatal, since From computed from npos would point at an unrelated place.
      ASSERT_NE(At, std::string::npos) << C.Name << ": " << Series << "\n" << Body;
      const size_t From = At + Series.size() + 2;
      EXPECT_EQ(Body.substr(From, Body.find('\n', From) - From), Value) << C.Name << ": " << Series;
    }
  }
  // The source refers into Cases, which is destroyed before Metrics, so it is taken out first.
  Metrics.SetStateSource({});
}

} // namespace
