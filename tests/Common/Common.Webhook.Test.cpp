/*
 * Checks how a webhook notice becomes a JSON body, through the ready templates, through custom
 * templates and through the standard body. The notices start from the sample notice; a helper
 * replaces some fields with quotes, backslashes, braces and non-ASCII letters, and the results are
 * parsed again to see that the values survived.
 */
#include "Common.Webhook.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Fields with everything that could break the JSON they are put into.
TWebhookNotice AwkwardNotice() {
  TWebhookNotice Notice = SampleWebhookNotice();
  // The literal is split because D and E are hex digits and would otherwise be read as part of the
  // \x96 escape.
  Notice.Host = "N\xC3\x96"
                "DE \"1\"";
  Notice.Title = "[N\xC3\x96"
                 "DE \"1\"] Ping time alert";
  Notice.Description = "back\\slash, tab\t, quote \", brace }} and {{";
  Notice.ResultLines = {"line one", "line \"two\""};
  return Notice;
}

} // namespace

TEST(WebhookTemplate, EveryReadyTemplateGivesValidJsonWithTheFieldsIntact) {
  const TWebhookNotice Notice = AwkwardNotice();
  // Also keeps the loop below from passing on an empty list.
  ASSERT_GE(WebhookPresets().size(), 6u);
  for (const TWebhookPreset &Preset : WebhookPresets()) {
    std::string Body = WebhookPayload(Preset.Template, Notice);
    ASSERT_TRUE(TJsonObject::accept(Body)) << Preset.Name << ": " << Body;
    // Unsigned, so that bytes of 128 and above do not turn negative. Raw control characters and
    // unescaped UTF-8 both fail here.
    for (unsigned char C : Body)
      EXPECT_TRUE(C >= 32 && C < 128) << Preset.Name;
    // The title arrives as it was, wherever the template puts it.
    EXPECT_NE(Body.find(TJsonObject(Notice.Title).dump(-1, ' ', true).substr(1, 20)),
              std::string::npos)
        << Preset.Name << ": " << Body;
  }
}

TEST(WebhookTemplate, FieldsGoInAsStringContentOrNumbers) {
  TWebhookNotice Notice = AwkwardNotice();
  // A placeholder inside quotes becomes string content, a bare one a number: {{count}} in quotes
  // gives "3", {{threshold}} without them gives 100.
  TJsonObject Json = TJsonObject::parse(RenderWebhookTemplate(
      R"({"m":"{{message}}","t":{{threshold}},"c":"{{count}}","e":"{{event}}","u":"{{unit}}"})",
      Notice));
  // The message is the description with the result lines added, joined by line breaks.
  EXPECT_EQ(Json["m"], Notice.Description + "\nline one\nline \"two\"");
  EXPECT_EQ(Json["t"], 100);
  EXPECT_EQ(Json["c"], "3");
  EXPECT_EQ(Json["e"], "test");
  EXPECT_EQ(Json["u"], "ms");

  struct TCase {
    const char *Template;
    const char *Message;
  };
  // The title is text, so without quotes around its placeholder the result is no JSON.
  const TCase Cases[] = {
      {R"({"x":"{{nope}}"})", "Unknown field {{nope}} in the webhook template"},
      {R"({"x":{{title}}})", "The webhook template does not give valid JSON"},
      {"text {{title}}", "The webhook template does not give valid JSON"},
  };
  for (const TCase &C : Cases) {
    try {
      RenderWebhookTemplate(C.Template, Notice);
      // Reached when no exception came.
      ADD_FAILURE() << "accepted: " << C.Template;
    } catch (const std::invalid_argument &E) {
      EXPECT_STREQ(E.what(), C.Message) << C.Template;
    }
  }
}

TEST(WebhookTemplate, StandardBodyNamesEveryField) {
  TWebhookNotice Notice = SampleWebhookNotice();
  Notice.Time = std::chrono::system_clock::from_time_t(1772870700); // 2026-03-07 08:05 UTC
  TJsonObject Json = TJsonObject::parse(WebhookBody(Notice));
  EXPECT_EQ(Json["event"], "test");
  EXPECT_EQ(Json["type"], "Ping time");
  EXPECT_EQ(Json["threshold"], 100);
  EXPECT_EQ(Json["unit"], "ms");
  EXPECT_EQ(Json["count"], 3);
  EXPECT_EQ(Json["host"], "NODE1");
  EXPECT_EQ(Json["time"], "2026-03-07T08:05:00Z");
  EXPECT_EQ(Json["title"], Notice.Title);
  EXPECT_EQ(Json["description"], Notice.Description);
  EXPECT_EQ(Json["results"][0]["ping_ms"], 150);
}
