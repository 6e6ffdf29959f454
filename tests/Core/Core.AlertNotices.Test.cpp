// Downtime notices name where the outage was, when the agent's fault locator says so.

#include "Core.AlertNotices.h"

#include "Common.Types.h"
#include "Core.Alerts.h"
#include "Core.Email.h"
#include "Core.Webhook.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Used both as the verdict given to the buffers and in the expected texts.
const char *const NoticeProviderText = "provider (router answers, provider's first hop silent)";

// Runs the alert evaluation in memory: the sinks collect mails and webhook posts in vectors, and
// the clock is the fixed Now. List is declared before Buffers because Buffers is built on it.
class DowntimeNoticeVerdict : public testing::Test {
protected:
  DowntimeNoticeVerdict() {
    // The sink owns the message it gets and moves its content into the vector.
    Buffers.SetMailSink(
        [this](std::unique_ptr<TMailMessage> Message) { Mails.push_back(std::move(*Message)); });
    Buffers.SetWebhookSink(
        [this](std::unique_ptr<TWebhookMessage> Message) { Posts.push_back(std::move(*Message)); });
  }
  ~DowntimeNoticeVerdict() override {
    // The guard ends with the destructor body, so List is unlocked by the time the members are
    // destroyed.
    TLockGuard Lock(List);
    List.Clear();
  }
  // Adds one alert with mail, webhook and recovery on. The limits for both alert types are filled
  // in, so the tests can share it; an empty template stands for the standard body.
  void Add(TAlertType Type, const std::string &Template) {
    auto Item = std::make_unique<TAlertItem>();
    Item->SetAlertType(Type);
    Item->Downtime().SetDowntime(60);
    Item->PingTime().SetPingTime(10);
    Item->PingTime().SetCount(1);
    Item->SetRecovery(true);
    Item->SendMail().SetEnabled(true);
    Item->SendMail().SetTarget("ops@example.org");
    Item->Webhook().SetEnabled(true);
    Item->Webhook().SetUrl("http://127.0.0.1:9/hook");
    Item->Webhook().SetTemplate(Template);
    TLockGuard Lock(List);
    List.Add(std::move(Item));
  }

  TClockPoint Now = LocalTimePoint(2026, 3, 7, 9, 5, 0);
  TAlertList List;
  TAlertBuffers Buffers{List, [this] { return Now; }};
  std::vector<TMailMessage> Mails;
  std::vector<TWebhookMessage> Posts;
};

} // namespace

TEST_F(DowntimeNoticeVerdict, TheAlertAndItsRecoveryCarryTheVerdictInMailAndWebhook) {
  struct TCase {
    bool Judged;
    std::string Template;
    std::vector<std::string> MailTail; // the lines after "Duration"
    std::string Verdict;               // the body's "verdict", or its template's text
  } const Cases[] = {
      {true,
       "",
       {std::string("Where: ") + NoticeProviderText, "", "--"},
       std::string(R"({"key":"provider","text":")") + NoticeProviderText + "\"}"},
      {true,
       R"({"where":"{{verdict}}"})",
       {std::string("Where: ") + NoticeProviderText, "", "--"},
       std::string("\"") + NoticeProviderText + "\""},
      // Nobody judged it: the notices of before, byte for byte.
      {false, "", {"", "--"}, "null"},
  };
  for (const TCase &C : Cases) {
    Mails.clear();
    Posts.clear();
    {
      TLockGuard Lock(List);
      // Without this the alert of the case before would send its notices too.
      List.Clear();
    }
    Add(atDowntime, C.Template);
    // The lambda refers to C, which holds because the next round sets a new source before its
    // checks.
    Buffers.SetVerdictSource([&C]() -> std::optional<TNoticeVerdict> {
      if (!C.Judged)
        return std::nullopt;
      return TNoticeVerdict{"provider", NoticeProviderText};
    });
    // 61 s is past the limit of 60 and fires the alert while the outage lasts; the next call, with
    // true, ends it at 90 s and brings the recovery notice.
    Buffers.CheckDowntime(Now, 61s, false);
    Buffers.CheckDowntime(Now, 90s, true);
    ASSERT_EQ(Mails.size(), 2u);
    ASSERT_EQ(Posts.size(), 2u);
    for (size_t I = 0; I < 2; ++I) {
      const std::vector<std::string> &Body = Mails[I].Body;
      // At least seven lines, so that begin + 6 does not pass end - 1 below.
      ASSERT_GT(Body.size(), 6u);
      // Leaves out the first six lines and the last one, the alert's description, which differs
      // between alert and recovery.
      EXPECT_EQ(std::vector<std::string>(Body.begin() + 6, Body.end() - 1), C.MailTail)
          << C.Template << " mail " << I;
      const TJsonObject Json = TJsonObject::parse(Posts[I].Body);
      // A body without the key counts as null, like one that has it with null.
      const TJsonObject Verdict =
          C.Template.empty() ? Json.value("verdict", TJsonObject()) : Json["where"];
      EXPECT_EQ(Verdict.dump(-1, ' ', false), C.Verdict) << C.Template << " post " << I;
    }
  }
}

TEST_F(DowntimeNoticeVerdict, OtherAlertsNeverCarryIt) {
  Add(atPingTime, "");
  // A verdict is on offer here, so its absence below comes from the alert type.
  Buffers.SetVerdictSource([] { return std::optional<TNoticeVerdict>({"home", "home network"}); });
  // 40 ms is above the limit of 10, and a count of 1 lets a single answer fire.
  Buffers.AddSuccessfulPing(40);
  ASSERT_EQ(Mails.size(), 1u);
  for (const std::string &Line : Mails[0].Body)
    EXPECT_EQ(Line.find("Where:"), std::string::npos) << Line;
  ASSERT_EQ(Posts.size(), 1u);
  // The key itself must be missing, not merely null.
  EXPECT_FALSE(TJsonObject::parse(Posts[0].Body).contains("verdict"));
}
