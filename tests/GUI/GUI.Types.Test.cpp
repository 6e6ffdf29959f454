/*
 * Checks the console's shared helpers: address validation, the JSON form of managed lists, colour
 * conversion, message boxes and the worker thread base. The message boxes are modal and block
 * their caller, so whatever answers them is set up before the call. The worker tests run a given
 * step on a second thread and exchange results through atomics. A call synchronised to the GUI
 * thread runs only while the test spins the event loop, and two of these tests depend on when it
 * does.
 */
#include "GUI.Types.h"

#include "Common.Alerts.h"
#include "GuiTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;

TEST(Validator, HostNames) {
  // Only ASCII letters, digits, hyphens and dots pass, and neither end may be a hyphen or a dot.
  // Labels are not checked one by one, so "a..b" is accepted.
  struct TCase {
    const char *Text;
    bool Valid;
  } Cases[] = {
      {"vantor-1.example.com", true},
      {"A", true},
      {"a..b", true},
      {"x-y-z", true},
      {"-leading", false},
      {"trailing.", false},
      {"under_score", false},
      {"", false},
      {"sp ace", false},
      {"ümlaut", false},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(TValidator::IsValidHostName(C.Text), C.Valid) << C.Text;
}

TEST(Validator, IPv4AcceptsWhatInetAddrAccepts) {
  struct TCase {
    const char *Text;
    bool Valid;
  } Cases[] = {
      {"192.168.1.20", true},     {"10.1", true},       {"0x7f.1", true}, {"0.0.0.0", false},
      {"255.255.255.255", false}, {"300.1.1.1", false}, {"host", false},  {"", false},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(TValidator::IsValidIPv4Addr(C.Text), C.Valid) << C.Text;
  EXPECT_FALSE(TValidator::IsValidIPv4Addr(std::string("10.1.1.1\0junk", 13)));
}

TEST(Validator, IPv6StandardTextFormOnly) {
  // "::" has to stand for at least one group: "1:2:3:4:5:6:7::" has seven and passes,
  // "1:2:3:4::5:6:7:8" already has eight and fails. Zone suffixes, embedded IPv4 and brackets are
  // refused as well.
  struct TCase {
    const char *Text;
    bool Valid;
  } Cases[] = {
      {"::1", true},
      {"::", true},
      {"fe80::1ff:fe23:4567:890a", true},
      {"2001:db8:0:0:1:0:0:1", true},
      {"1::", true},
      {"1:2:3:4:5:6:7::", true},
      {"1:2:3", false},
      {"1::2::3", false},
      {"12345::1", false},
      {"fe80::1%eth0", false},
      {"::ffff:192.0.2.1", false},
      {"beef", false},
      {"[::1]", false},
      {":::1", false},
      {":1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4::5:6:7:8", false},
      {"", false},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(TValidator::IsValidIPv6Addr(C.Text), C.Valid) << C.Text;
}

TEST(ManagedList, JsonRoundTripKeepsOrderAndGuids) {
  TManagedList List = TManagedList::Of<TAlertItem>();
  EXPECT_EQ(List.AsJson(), "[]");
  auto First = std::make_unique<TAlertItem>();
  First->SetAlertType(atPingTime);
  First->Execute().SetFileName("notify \xc3\xa9t\xc3\xa9");
  // Copied now because First is empty once it has been moved into the list.
  const TGuid FirstGuid = First->Guid();
  List.Add(std::move(First));
  List.Add(std::make_unique<TAlertItem>());
  const std::string Json = List.AsJson();
  // Read as unsigned char, since a plain char may be negative for bytes above 127 and would then
  // pass the check.
  for (unsigned char C : Json)
    EXPECT_LT(C, 128) << "every character above 127 is escaped";
  EXPECT_NE(Json.find("\\u00e9"), std::string::npos) << Json;

  TManagedList Copy = TManagedList::Of<TAlertItem>();
  Copy.SetAsJson(Json);
  ASSERT_EQ(Copy.Count(), 2);
  EXPECT_EQ(Copy[0]->Guid(), FirstGuid);
  EXPECT_EQ(static_cast<TAlertItem *>(Copy[0])->AlertType(), atPingTime);
  EXPECT_EQ(Copy.AsJson(), Json);
  // Assigning JSON replaces the old items rather than adding to them.
  Copy.SetAsJson("[]");
  EXPECT_EQ(Copy.Count(), 0);
}

TEST(ManagedList, BadJsonRaisesAndKeepsWhatWasRead) {
  TManagedList List = TManagedList::Of<TAlertItem>();
  List.Add(std::make_unique<TAlertItem>());
  const std::string Good = List.AsJson();
  // Strips the outer brackets, leaving one valid item to place in front of a broken one.
  const std::string GoodItem = Good.substr(1, Good.size() - 2);
  for (const std::string &Bad : {std::string("not json"), std::string("{}"),
                                 "[" + GoodItem + ", 5]", "[" + GoodItem + ", {\"guid\": 1}]"}) {
    TManagedList Target = TManagedList::Of<TAlertItem>();
    Target.Add(std::make_unique<TAlertItem>());
    Target.Add(std::make_unique<TAlertItem>());
    EXPECT_ANY_THROW(Target.SetAsJson(Bad)) << Bad;
    // The two old items are gone in every case. Text that is not an array leaves 0 items; an array
    // leaves the 1 good item read before the error.
    EXPECT_EQ(Target.Count(), Bad[0] == '[' ? 1 : 0) << Bad;
  }
}

TEST(Preferences, ColourIntegersHaveRedInTheLowByte) {
  // 42495 is 0xA5FF: the low byte 255 is red, the next, 165, is green, and blue is 0. The other
  // way, 154 + 205 * 256 + 50 * 65536 = 3329434.
  EXPECT_EQ(TPreferences::FromColorRef(42495), QColor(255, 165, 0));
  EXPECT_EQ(TPreferences::ToColorRef(QColor(154, 205, 50)), 3329434u);
  TPreferences Fresh;
  EXPECT_EQ(TPreferences::ToColorRef(Fresh.SendColor()), 0u);
}

TEST(DialogMessage, IconsCaptionsAndConfirmResult) {
  qApp->setApplicationDisplayName("Vantor");
  TMessageBoxAnswerer Answerer(Qt::Key_Return);
  EXPECT_TRUE(TDialogMessage::Confirm("Remove %d devices?", 2));
  Answerer.SetKey(Qt::Key_Escape);
  EXPECT_FALSE(TDialogMessage::Confirm(std::string("Reset?")));
  Answerer.SetKey(Qt::Key_Return);
  TDialogMessage::Error("Incorrect input: %s", "port");
  TDialogMessage::Success("Done");
  TDialogMessage::Warning("Careful");
  ASSERT_EQ(Answerer.Seen().size(), 5u);
  // Boxes are recorded in call order: 0 and 1 are the confirmations, 2 the error, 3 the success
  // and 4 the warning.
  EXPECT_EQ(Answerer.Seen()[0].Icon, QMessageBox::Question);
  EXPECT_EQ(Answerer.Seen()[0].Caption, "Quillon Vantor");
  EXPECT_EQ(Answerer.Seen()[0].Text, "Remove 2 devices?");
  EXPECT_EQ(Answerer.Seen()[2].Icon, QMessageBox::Critical);
  EXPECT_EQ(Answerer.Seen()[2].Caption, "Vantor");
  EXPECT_EQ(Answerer.Seen()[2].Text, "Incorrect input: port");
  EXPECT_EQ(Answerer.Seen()[3].Icon, QMessageBox::Information);
  EXPECT_EQ(Answerer.Seen()[4].Icon, QMessageBox::Warning);
  EXPECT_EQ(Answerer.Seen()[4].Caption, "Quillon Vantor");
}

TEST(DialogMessage, ConfirmClosedWithCancelButtonIsFalse) {
  // Scheduled beforehand because Confirm does not return until its box closes; the timer fires
  // inside the box's own event loop.
  QTimer::singleShot(20, [] {
    auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    ASSERT_NE(Box, nullptr);
    Box->button(QMessageBox::Cancel)->click();
  });
  EXPECT_FALSE(TDialogMessage::Confirm("Sure?"));
}

namespace {

// A console worker whose body runs a test-given step.
class TTestWorker : public TGuiWaitableThread {
public:
  explicit TTestWorker(std::function<void(TTestWorker &)> Body)
      : TGuiWaitableThread(false), FBody(std::move(Body)) {
    // Started only here, when FBody has been initialised, because the new thread may call it at
    // once.
    Start();
  }
  // The thread has to end here, while FBody and the ProtectedExecute override still exist; the
  // base destructor would be too late.
  ~TTestWorker() override { StopAndWait(); }
  using TGuiWaitableThread::Synchronize;

protected:
  void ProtectedExecute() override { FBody(*this); }

private:
  std::function<void(TTestWorker &)> FBody;
};

} // namespace

TEST(ConsoleWorker, SynchronizeRunsOnGuiThreadAndPassesExceptionsBack) {
  // Declared before the worker, so they are destroyed after it and the thread cannot write to dead
  // variables.
  std::atomic<bool> RanOnGui{false}, GotError{false}, Done{false};
  TTestWorker Worker([&](TTestWorker &Self) {
    Self.Synchronize([&] { RanOnGui = QThread::currentThread() == qApp->thread(); });
    try {
      // The exception is thrown on the GUI thread but has to surface here, in the worker that made
      // the call.
      Self.Synchronize([] { throw std::runtime_error("from handler"); });
    } catch (const std::runtime_error &E) {
      GotError = std::string(E.what()) == "from handler";
    }
    Done = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return Done.load(); }, 5000));
  EXPECT_TRUE(RanOnGui);
  EXPECT_TRUE(GotError);
}

TEST(ConsoleWorker, DestroyedWhileWaitingForGuiThreadNeitherDeadlocksNorRunsTheCall) {
  std::atomic<bool> Queued{false}, Ran{false}, Returned{false};
  {
    TTestWorker Worker([&](TTestWorker &Self) {
      Queued = true;
      bool Result = Self.Synchronize([&] { Ran = true; });
      // Synchronize returns false when the call was given up because the worker is being
      // destroyed.
      Returned = !Result;
    });
    // Sleeps instead of using qWaitFor, which would process events and let the synchronised call
    // run.
    while (!Queued)
      std::this_thread::sleep_for(1ms);
    // The GUI thread does not run its event loop before destroying the worker.
  }
  EXPECT_TRUE(Returned);
  // Flushes what the worker had queued; a late call would set Ran here.
  QCoreApplication::processEvents();
  EXPECT_FALSE(Ran);
}

TEST(ConsoleWorker, EscapedErrorIsShownInErrorBoxOnGuiThread) {
  TMessageBoxAnswerer Answerer;
  TTestWorker Worker([](TTestWorker &) { throw std::runtime_error("Worker broke"); });
  ASSERT_TRUE(Answerer.WaitFor(1));
  EXPECT_EQ(Answerer.Seen()[0].Icon, QMessageBox::Critical);
  EXPECT_EQ(Answerer.Seen()[0].Text, "Worker broke");
  // The worker has to finish by itself once the error box is answered.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Worker.Finished(); }, 2000));
}
