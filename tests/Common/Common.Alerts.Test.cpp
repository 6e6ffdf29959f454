/*
 * Pins the JSON form of alert items, how bad texts are refused and how an alert is worded. Tests
 * start from PingAlert or FullAlert, change a property or a piece of the text, and compare the
 * result with an exact text or error message. Items go out through ManagedItemToJson or
 * ManagedListToJson and come back through ManagedItemFromJson or ReadJsonList. The later keys
 * (loaded, recovery, webhook) are also sent through SeedRoundTrip, which drops them, so that
 * KeepAbsentKeys has to restore them from the alert as it was before.
 */
#include "Common.Alerts.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

const char *const GuidText = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";

// The quotes in the file name are there to show up as escapes in the written text. Execute gets a
// name but stays disabled, so the tests see a disabled action keep its value.
TAlertItem PingAlert() {
  TAlertItem Item;
  Item.SetGuid(TGuid::FromString(GuidText));
  Item.SetAlertType(atPingTime);
  Item.PingTime().SetCount(3);
  Item.PingTime().SetPingTime(100);
  Item.SendMail().SetEnabled(true);
  Item.SendMail().SetTarget("admin@example.org");
  Item.Execute().SetFileName("/usr/local/bin/notify \"a b\"");
  return Item;
}

// The callback gets one JSON object at a time. An item joins the list only after ReadFields has
// returned, so an element that throws leaves nothing half read behind.
std::vector<std::unique_ptr<TAlertItem>> ReadList(const std::string &Text) {
  std::vector<std::unique_ptr<TAlertItem>> Items;
  ReadJsonList(Text, [&Items](const TJsonObject &Json) {
    auto Item = std::make_unique<TAlertItem>();
    Item->ReadFields(Json);
    Items.push_back(std::move(Item));
  });
  return Items;
}

} // namespace

TEST(AlertItem, NewItemHasFreshGuidAndNeutralValues) {
  // Two items made one after the other must differ in GUID, because the GUID is given at
  // construction and not at the first write.
  TAlertItem A, B;
  EXPECT_FALSE(A.Guid() == B.Guid());
  EXPECT_EQ(A.AlertType(), atUpload);
  EXPECT_EQ(A.Upload().Speed(), 0);
  EXPECT_EQ(A.Upload().Count(), 0);
  EXPECT_FALSE(A.SendMail().Enabled());
  EXPECT_FALSE(A.Execute().Enabled());
  EXPECT_EQ(A.SendMail().Target(), "");
}

TEST(AlertItem, WritesKeysInFixedOrderPerType) {
  TAlertItem Item = PingAlert();
  EXPECT_EQ(ManagedItemToJson(Item),
            std::string("{\"guid\":\"") + GuidText +
                "\",\"type\":2,\"count\":3,\"pingtime\":100,"
                "\"sendmail\":{\"enabled\":true,\"target\":\"admin@example.org\"},"
                "\"execute\":{\"enabled\":false,\"filename\":\"/usr/local/bin/notify \\\"a "
                "b\\\"\"}}");

  // Changing the type alone changes which keys are written. The searched piece runs from type to
  // sendmail without a gap, so it also proves that no pingtime key is left between them.
  Item.SetAlertType(atDownload);
  Item.Download().SetSpeed(50);
  Item.Download().SetCount(2);
  EXPECT_NE(ManagedItemToJson(Item).find("\"type\":1,\"speed\":50,\"count\":2,\"sendmail\""),
            std::string::npos);
}

TEST(AlertItem, DowntimeAlertHasOnlyItsOwnKeyAndKeepsOtherParts) {
  TAlertItem Item = PingAlert();
  Item.SetAlertType(atDowntime);
  Item.Downtime().SetDowntime(600);
  std::string Text = ManagedItemToJson(Item);
  // PingAlert had set a count and a ping time; these must not leak into the text of a downtime
  // alert.
  for (const char *Key : {"\"speed\"", "\"count\"", "\"pingtime\""})
    EXPECT_EQ(Text.find(Key), std::string::npos) << Key;
  EXPECT_NE(Text.find("\"type\":3,\"downtime\":600,"), std::string::npos);

  TAlertItem Read;
  // These parts are filled before reading because the text says nothing about them: reading must
  // leave 77 and 5 as they are instead of resetting them.
  Read.PingTime().SetPingTime(77);
  Read.Upload().SetSpeed(5);
  ManagedItemFromJson(Read, Text);
  EXPECT_EQ(Read.Guid(), Item.Guid());
  EXPECT_EQ(Read.AlertType(), atDowntime);
  EXPECT_EQ(Read.Downtime().Downtime(), 600);
  EXPECT_EQ(Read.PingTime().PingTime(), 77);
  EXPECT_EQ(Read.Upload().Speed(), 5);
  EXPECT_EQ(ManagedItemToJson(Read), Text);
}

TEST(AlertItem, NonAsciiAndControlCharactersTravelAsEscapes) {
  TAlertItem Item = PingAlert();
  // The text mixes a two-byte character, a four-byte character and a tab, which are the three
  // kinds that need an escape here.
  const std::string Target = "J\xC3\xBCrgen <j@m\xC3\xBCller.de>; \xF0\x9F\x93\xA7 x@y\tz";
  Item.SendMail().SetTarget(Target);
  std::string Text = ManagedListToJson(std::vector<TAlertItem *>{&Item});
  // The loop variable is unsigned because bytes of UTF-8 characters are above 127 and could be
  // negative as a plain char, which would fail for the wrong reason.
  for (unsigned char C : Text)
    EXPECT_TRUE(C >= 32 && C <= 127) << Text;
  EXPECT_NE(Text.find("J\\u00fcrgen"), std::string::npos) << Text;
  // The character is U+1F4E7, beyond 16 bits, so it is written as a surrogate pair: 1F4E7 less
  // 10000 is F4E7, whose upper ten bits give D83D and lower ten bits DCE7.
  EXPECT_NE(Text.find("\\ud83d\\udce7"), std::string::npos) << Text;

  auto Items = ReadList(Text);
  ASSERT_EQ(Items.size(), 1u);
  EXPECT_EQ(Items[0]->SendMail().Target(), Target);
}

TEST(AlertItem, ListTextOfNoItemsIsEmptyArray) {
  EXPECT_EQ(ManagedListToJson(std::vector<TAlertItem *>{}), "[]");
  EXPECT_TRUE(ReadList("[]").empty());
  EXPECT_TRUE(ReadList(" [ ] ").empty());
}

TEST(AlertItem, BadTextsAreRefusedWithAClearError) {
  const std::string Good = ManagedItemToJson(PingAlert());
  // Changes the first match only. The check that the piece exists guards the table: if the written
  // form changes, a case fails here instead of testing an unchanged, valid text.
  auto Replace = [&Good](const std::string &From, const std::string &To) {
    std::string Text = Good;
    size_t Pos = Text.find(From);
    EXPECT_NE(Pos, std::string::npos) << From;
    return Text.replace(Pos, From.size(), To);
  };
  struct TCase {
    std::string Text;
    const char *Message;
  };
  // Each row spoils one thing in a valid text, so the message can only come from that change. The
  // numbers sit just past a limit: 4294967296 is 2 to the power 32, -2147483649 is one below the
  // smallest 32-bit integer, and type 4 is one above the highest type number accepted in JSON.
  const TCase Cases[] = {
      {Replace("\"count\":3,", ""), "Value 'count' not found"},
      {Replace("\"count\":3", "\"count\":\"3\""), "Value 'count' is not an integer number"},
      {Replace("\"count\":3", "\"count\":3.5"), "Value 'count' is not an integer number"},
      {Replace("\"count\":3", "\"count\":4294967296"), "Value 'count' is out of range"},
      {Replace("\"pingtime\":100", "\"pingtime\":-2147483649"), "Value 'pingtime' is out of range"},
      {Replace("\"type\":2", "\"type\":4"), "Value 'type' is not a known alert type (4)"},
      {Replace("\"type\":2", "\"type\":null"), "Value 'type' is not an integer number"},
      {Replace(GuidText, "{0123ABCD-4567}"), "'{0123ABCD-4567}' is not a valid GUID value"},
      {Replace("\"guid\":\"" + std::string(GuidText) + "\",", ""), "Value 'guid' not found"},
      {Replace("\"enabled\":true", "\"enabled\":1"), "Value 'enabled' is not a Boolean"},
      {Replace("{\"enabled\":true,\"target\":\"admin@example.org\"}", "[]"),
       "Value 'sendmail' is not an object"},
      {Replace("\"filename\":\"", "\"file\":\""), "Value 'filename' not found"},
      {Replace("\"target\":\"admin@example.org\"", "\"target\":7"),
       "Value 'target' is not a string"},
      {"[1]", "The JSON text is not an object"},
  };
  for (const TCase &C : Cases) {
    TAlertItem Item;
    try {
      // Only std::invalid_argument is caught below; an exception of another kind escapes the loop
      // and fails the test.
      ManagedItemFromJson(Item, C.Text);
      ADD_FAILURE() << "accepted: " << C.Text;
    } catch (const std::invalid_argument &E) {
      EXPECT_EQ(std::string(E.what()), C.Message) << C.Text;
    }
  }
  // A number beyond a double is a JSON error too, not a library exception of its own.
  TAlertItem Item;
  EXPECT_THROW(ManagedItemFromJson(Item, Replace("\"count\":3", "\"count\":1e400")),
               std::invalid_argument);
}

TEST(AlertItem, KeysNotNeededForTheTypeAreIgnored) {
  TAlertItem Item;
  // The speed is a string and extra is an array, so either would raise an error if it were looked
  // at. Type 3 needs downtime and the two actions, nothing else.
  ManagedItemFromJson(Item, std::string("{\"guid\":\"") + GuidText +
                                "\",\"type\":3,\"downtime\":60,\"speed\":\"x\",\"extra\":[],"
                                "\"sendmail\":{\"enabled\":false,\"target\":\"\"},"
                                "\"execute\":{\"enabled\":true,\"filename\":\"run\"}}");
  EXPECT_EQ(Item.AlertType(), atDowntime);
  EXPECT_EQ(Item.Downtime().Downtime(), 60);
  EXPECT_TRUE(Item.Execute().Enabled());
  EXPECT_EQ(Item.Execute().FileName(), "run");
}

TEST(AlertItem, ListReadingStopsAtTheFirstBadElement) {
  const std::string Good = ManagedItemToJson(PingAlert());
  // A null Message stands for text that cannot be parsed. For those only the start of the error is
  // compared, since the rest is the parser's own wording.
  struct TCase {
    std::string Text;
    size_t ItemsBeforeError;
    const char *Message;
  };
  const TCase Cases[] = {
      {"[" + Good + "," + Good + ",5," + Good + "]", 2,
       "An element of the JSON array is not an object"},
      {"[" + Good + ",{\"guid\":\"x\"}]", 1, "'x' is not a valid GUID value"},
      {Good, 0, "The JSON text is not an array"},
      {"", 0, nullptr},
      {"[" + Good, 0, nullptr},
      // Nested beyond any alert list: refused while parsing, before anything is built.
      {"[" + Good + "," + std::string(5000, '[') + std::string(5000, ']') + "]", 0, nullptr},
  };
  for (const TCase &C : Cases) {
    std::vector<std::unique_ptr<TAlertItem>> Items;
    try {
      // The callback is written out here instead of using ReadList, because the items read before
      // the exception must still be there to be counted.
      ReadJsonList(C.Text, [&Items](const TJsonObject &Json) {
        auto Item = std::make_unique<TAlertItem>();
        Item->ReadFields(Json);
        Items.push_back(std::move(Item));
      });
      ADD_FAILURE() << "accepted: " << C.Text;
    } catch (const std::invalid_argument &E) {
      if (C.Message)
        EXPECT_EQ(std::string(E.what()), C.Message) << C.Text;
      else
        EXPECT_EQ(std::string(E.what()).rfind("Invalid JSON text: ", 0), 0u) << E.what();
    }
    // Elements are delivered as they are reached: with 5 in third place, two items have arrived.
    // Text that does not parse delivers none, even when a complete alert comes first, so parsing
    // ends before the first callback.
    EXPECT_EQ(Items.size(), C.ItemsBeforeError) << C.Text;
  }
}

TEST(AlertItem, DescriptionWording) {
  struct TCase {
    TAlertType Type;
    int32_t Value;
    int32_t Count;
    const char *Text;
  };
  // The singular is used up to a count of 1, so 0 gives "0 test". A ping time of -1 is worded as
  // unsigned 32-bit, 4294967295. The downtime row has a count of 9 to show that it does not appear
  // in the text.
  const TCase Cases[] = {
      {atUpload, 10, 1, "Upload speed drops below 10 Mbit in 1 test"},
      {atUpload, 10, 2, "Upload speed drops below 10 Mbit in 2 tests"},
      {atDownload, 500, 0, "Download speed drops below 500 Mbit in 0 test"},
      {atPingTime, 100, 3, "Ping time is above 100 ms in 3 tests"},
      {atPingTime, -1, 1, "Ping time is above 4294967295 ms in 1 test"},
      {atDowntime, 600, 9, "Downtime is more than 600 seconds"},
  };
  for (const TCase &C : Cases) {
    TAlertItem Item;
    Item.SetAlertType(C.Type);
    // Every part gets the numbers of the case, so the type alone decides which wording comes out.
    Item.Upload().SetSpeed(C.Value);
    Item.Upload().SetCount(C.Count);
    Item.Download().SetSpeed(C.Value);
    Item.Download().SetCount(C.Count);
    Item.PingTime().SetPingTime(C.Value);
    Item.PingTime().SetCount(C.Count);
    Item.Downtime().SetDowntime(C.Value);
    EXPECT_EQ(Item.ToString(), C.Text);
  }
  EXPECT_STREQ(AlertTypeName(atUpload), "Upload speed");
  EXPECT_STREQ(AlertTypeName(atDownload), "Download speed");
  EXPECT_STREQ(AlertTypeName(atPingTime), "Ping time");
  EXPECT_STREQ(AlertTypeName(atDowntime), "Downtime");
}

TEST(AlertItem, SpeedInBytes) {
  // Speed is in Mbit, so the result is speed * 1000000 / 8: 10000 gives 1250000000 and 8 gives
  // 1000000. The largest 32-bit speed gives 268435455875000, which holds only if the product is
  // computed in 64 bits.
  TSpeedAlert Alert;
  Alert.SetSpeed(10000);
  EXPECT_EQ(Alert.SpeedInBytes(), 1250000000);
  Alert.SetSpeed(8);
  EXPECT_EQ(Alert.SpeedInBytes(), 1000000);
  Alert.SetSpeed(2147483647);
  EXPECT_EQ(Alert.SpeedInBytes(), 268435455875000LL);
}

namespace {

// What a console of the first release keeps of an alert object: it reads the keys
// of the type it finds (none for a type outside 0 to 3) and the two actions, and
// writes back exactly those.
TJsonObject SeedRoundTrip(const TJsonObject &Json) {
  // The caller must pass an object written by WriteFields, which holds the keys its type needs;
  // they are copied here without a check.
  TJsonObject Out = TJsonObject::object();
  Out["guid"] = Json["guid"];
  Out["type"] = Json["type"];
  const int Type = Json["type"].get<int>();
  if (Type == 0 || Type == 1)
    Out["speed"] = Json["speed"];
  // Types 0 to 2 (upload, download, ping time) share the count key; downtime, type 3, has none.
  if (Type >= 0 && Type <= 2)
    Out["count"] = Json["count"];
  if (Type == 2)
    Out["pingtime"] = Json["pingtime"];
  if (Type == 3)
    Out["downtime"] = Json["downtime"];
  Out["sendmail"] = Json["sendmail"];
  Out["execute"] = Json["execute"];
  return Out;
}

TAlertItem FullAlert() {
  TAlertItem Item = PingAlert();
  // The ping part keeps its 100 ms and count of 3 from PingAlert. The latency part gets other
  // numbers, so a text made from the wrong part is noticed.
  Item.SetAlertType(atLoadedLatency);
  Item.LoadedLatency().SetPingTime(250);
  Item.LoadedLatency().SetCount(2);
  Item.SetRecovery(true);
  Item.Webhook().SetEnabled(true);
  Item.Webhook().SetUrl("https://hooks.example.org/services/T0/B0/secret");
  Item.Webhook().SetTemplate(R"({"text":"{{title}}"})");
  return Item;
}

} // namespace

TEST(AlertItem, LaterKeysFollowTheFirstReleaseKeysOnlyWhenSet) {
  TAlertItem Item = FullAlert();
  // Latency under load is written as type 2 with "loaded" after the older keys. A reader that
  // knows only types 0 to 3 thus finds a complete ping time alert.
  EXPECT_EQ(ManagedItemToJson(Item),
            std::string("{\"guid\":\"") + GuidText +
                "\",\"type\":2,\"count\":2,\"pingtime\":250,"
                "\"sendmail\":{\"enabled\":true,\"target\":\"admin@example.org\"},"
                "\"execute\":{\"enabled\":false,\"filename\":\"/usr/local/bin/notify \\\"a "
                "b\\\"\"},\"loaded\":true,\"recovery\":true,\"webhook\":{\"enabled\":true,"
                "\"url\":\"https://hooks.example.org/services/T0/B0/secret\","
                "\"template\":\"{\\\"text\\\":\\\"{{title}}\\\"}\"}}");
  EXPECT_EQ(Item.ToString(), "Latency under load is above 250 ms in 2 tests");

  // Without the later features an alert is written as it always was.
  TAlertItem Plain = PingAlert();
  TJsonObject All = TJsonObject::object();
  // The second argument asks for the later keys even at their default values.
  Plain.WriteFields(All, true);
  // The plain text loses its closing brace so that the later keys can be appended; the two braces
  // at the end close the webhook and the alert.
  EXPECT_EQ(JsonText(All), ManagedItemToJson(Plain).substr(0, ManagedItemToJson(Plain).size() - 1) +
                               ",\"loaded\":false,\"recovery\":false,\"webhook\":{\"enabled\":"
                               "false,\"url\":\"\",\"template\":\"\"}}");

  TAlertItem Read;
  ManagedItemFromJson(Read, ManagedItemToJson(Item));
  EXPECT_EQ(ManagedItemToJson(Read), ManagedItemToJson(Item));
}

TEST(AlertItem, FirstReleaseConsoleRoundTripLosesNothing) {
  struct TCase {
    const char *Name;
    TAlertItem Before;
  };
  TAlertItem Speed = FullAlert();
  Speed.SetAlertType(atUpload);
  Speed.Upload().SetSpeed(20);
  Speed.Upload().SetCount(3);
  TAlertItem Down = FullAlert();
  Down.SetAlertType(atDowntime);
  Down.Downtime().SetDowntime(60);
  // The latency row is the hardest one, since its type survives only in the dropped "loaded" key.
  // The others check that recovery and webhook return for types that are older than those keys.
  const TCase Cases[] = {{"loaded latency", FullAlert()}, {"upload", Speed}, {"downtime", Down}};
  for (const TCase &C : Cases) {
    TJsonObject Json = TJsonObject::object();
    C.Before.WriteFields(Json);
    TJsonObject Seed = SeedRoundTrip(Json);
    // The first-release console sees a type it knows and describes it.
    EXPECT_LE(Seed["type"].get<int>(), 3) << C.Name;
    TAlertItem After;
    // ReadFields must come first, as KeepAbsentKeys fills in what the text left out. Type 2
    // without "loaded" reads as a ping time alert; the second call has to make it latency under
    // load again, still with 250 ms and 2 tests.
    After.ReadFields(Seed);
    After.KeepAbsentKeys(C.Before);
    EXPECT_EQ(ManagedItemToJson(After), ManagedItemToJson(C.Before)) << C.Name;
  }

  // A console that knows the keys clears them by sending them.
  TAlertItem Before = FullAlert();
  TAlertItem Cleared = FullAlert();
  Cleared.SetAlertType(atPingTime);
  Cleared.SetRecovery(false);
  Cleared.Webhook() = TAlertWebhook();
  TJsonObject Json = TJsonObject::object();
  // The later keys are sent with their default values. Without the second argument they would be
  // left out, and the old settings would be kept as if the sender did not know them.
  Cleared.WriteFields(Json, true);
  TAlertItem After;
  After.ReadFields(Json);
  After.KeepAbsentKeys(Before);
  EXPECT_EQ(After.AlertType(), atPingTime);
  EXPECT_FALSE(After.Recovery());
  EXPECT_TRUE(After.Webhook().IsDefault());
}

TEST(AlertItem, LaterKeysOfTheWrongKindAreRefused) {
  struct TCase {
    const char *Key;
    TJsonObject Value;
    const char *Message;
  };
  const TCase Cases[] = {
      {"loaded", 1, "Value 'loaded' is not a Boolean"},
      {"recovery", "yes", "Value 'recovery' is not a Boolean"},
      {"webhook", TJsonObject::array(), "Value 'webhook' is not an object"},
      {"webhook", {{"enabled", true}}, "Value 'url' not found"},
  };
  for (const TCase &C : Cases) {
    TJsonObject Json = TJsonObject::object();
    FullAlert().WriteFields(Json);
    // FullAlert writes all three later keys, so this replaces one good value and leaves the other
    // two valid.
    Json[C.Key] = C.Value;
    TAlertItem Item;
    EXPECT_EQ(ErrorOf([&] { Item.ReadFields(Json); }), C.Message) << JsonText(Json);
  }
}

TEST(AlertFeatures, TextRoundTrip) {
  EXPECT_EQ(TAlertFeatures::All().ToText(), "loaded,recovery,webhook");
  // A name that is not known is skipped without an error, and a feature that is not named stays
  // off.
  TAlertFeatures Some = TAlertFeatures::FromText("webhook,unknown");
  EXPECT_TRUE(Some.Webhook);
  EXPECT_FALSE(Some.Recovery);
  EXPECT_FALSE(Some.LoadedLatency);
  EXPECT_EQ(TAlertFeatures::FromText("").ToText(), "");
}
