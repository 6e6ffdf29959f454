/*
 * Checks HTML reports at two levels: THTMLReportWriter, driven by the same group, heading and row
 * calls as the other report writers, and THTMLWriter, which writes the nested tags. Both close
 * what is still open when they are destroyed, so the tests look at the bytes only after the
 * writer's scope has ended. Whole reports are compared with fixtures, nesting through the colspan
 * values, and a device that refuses chosen data shows what happens on a write error.
 */
#include "Reporting.HTML.h"
#include "ReportingTestUtil.h"

#include <QRegularExpression>

namespace {

TEST(HTMLReportWriter, EscapesEmptyCellsTotalsAndClosesTagsOnReleaseByteExact) {
  TReportSettingsGuard Guard;
  ReportTitle = "Ping & <Data>";
  auto Body = [](IReportWriter &W) {
    W.WriteHeader();
    W.NewGroup("Ping Data");
    W.AddHeadings({"Date/Time", "Loss"});
    W.NewRow();
    W.AddValue("5 Mar 2026 14:00");
    W.AddValue("");
    W.EndRow();
    W.NewRow();
    W.AddValue("a&b <c> 'q' \"d\"");
    W.AddValue("0.00%");
    W.EndRow();
    W.NewTotal();
    W.AddValue("Total");
    W.AddValue(uint32_t(1));
    W.EndTotal();
    // Released without EndGroup and WriteFooter: table, body and html still close.
  };
  EXPECT_EQ(WriteReport<THTMLReportWriter>(Body), ReadFixture("html_report.htm"));
}

TEST(HTMLReportWriter, NestedGroupSpansTheColumnsOfItsTableAndEmptyCaptionIsLeftOut) {
  TReportSettingsGuard Guard;
  auto Body = [](IReportWriter &W) {
    W.WriteHeader();
    W.NewGroup("Outer");
    W.AddHeadings({"A", "B", "C"});
    // The inner group opens straight after the outer headings, before the outer table has a row.
    W.NewGroup("");
    W.AddHeadings({"X", "Y"});
    W.NewRow();
    W.AddValue("x");
    W.AddValue("y");
    W.EndRow();
    W.EndGroup();
    // Back in the outer table: three values must fit again, although the inner table had two
    // columns.
    W.NewRow();
    W.AddValue(int32_t(1));
    W.AddValue(int64_t(2));
    W.AddValue(uint64_t(3));
    W.EndRow();
    W.EndGroup();
    W.NewGroup("Second");
    W.AddHeadings({"Z"});
    W.EndGroup();
    W.WriteFooter();
  };
  EXPECT_EQ(WriteReport<THTMLReportWriter>(Body), ReadFixture("html_nested.htm"));
}

TEST(HTMLReportWriter, EveryNestedTableSpansTheColumnsOfTheTableAroundIt) {
  TReportSettingsGuard Guard;
  // Runs Inside between the headings and EndGroup, so groups made there are nested in this one.
  auto Group = [](IReportWriter &W, const QStringList &Headings,
                  const std::function<void()> &Inside) {
    W.NewGroup("");
    W.AddHeadings(Headings);
    Inside();
    W.EndGroup();
  };
  auto Body = [&Group](IReportWriter &W) {
    W.WriteHeader();
    Group(W, {"A", "B", "C"}, [&] {
      Group(W, {"X", "Y"}, [&] { Group(W, {"Deep"}, [] {}); });
      Group(W, {"P", "Q", "R", "S"}, [] {});
    });
    Group(W, {"One"}, [&] { Group(W, {"Two", "Three"}, [] {}); });
    W.WriteFooter();
  };
  QString Html = QString::fromUtf8(WriteReport<THTMLReportWriter>(Body));
  QStringList Spans;
  QRegularExpression Span("colspan=(\\d+)");
  // Matches come in document order, and an outer cell opens before what it holds: X/Y gives 3,
  // then Deep 2. P..S gives 3 again, so the width of A/B/C must survive the closing of X/Y.
  // Top-level groups add no colspan.
  for (auto It = Span.globalMatch(Html); It.hasNext();)
    Spans << It.next().captured(1);
  // Deep in X/Y: 2; X/Y and P..S in A/B/C: 3; Two/Three in One: 1.
  EXPECT_EQ(Spans, (QStringList{"3", "2", "3", "1"})) << Html.toStdString();
}

TEST(HTMLWriter, TextWithLineBreaksIndentsOnlyItsFirstLineAndNoMarkAfterData) {
  QByteArray Bytes = "x";
  QBuffer Buffer(&Bytes);
  // Append puts the position behind the x, so the writer does not start at the beginning and must
  // leave out the byte order mark.
  Buffer.open(QIODevice::WriteOnly | QIODevice::Append);
  {
    THTMLWriter Writer(Buffer);
    Writer.AddTag("p", "id=a");
    Writer.AddText("pre", "one\r\ntwo");
    Writer.AddClosedTag("br");
  }
  EXPECT_EQ(Bytes,
            QByteArray("x<!DOCTYPE html>\r\n<p id=a>\r\n <pre>\r\n  one\r\ntwo\r\n </pre>\r\n"
                       " <br>\r\n</p>\r\n"));
}

// Accepts every write but those holding Poison, like a disk that fills up mid-line.
class TPoisonedDevice : public QIODevice {
public:
  explicit TPoisonedDevice(QByteArray Poison) : FPoison(std::move(Poison)) {
    open(QIODevice::WriteOnly);
  }
  QByteArray FData;

protected:
  qint64 readData(char *, qint64) override { return -1; }
  // A refused write leaves nothing in FData, so FData shows exactly which writes got through. The
  // error string is set for the exception to report.
  qint64 writeData(const char *Data, qint64 Size) override {
    const QByteArray Bytes(Data, Size);
    if (Bytes.contains(FPoison)) {
      setErrorString("No space left on device");
      return -1;
    }
    FData += Bytes;
    return Size;
  }

private:
  QByteArray FPoison;
};

TEST(HTMLWriter, FailingTextStillClosesItsTagAndReportsTheError) {
  TPoisonedDevice Device("value");
  {
    THTMLWriter Writer(Device);
    Writer.AddTag("tr");
    EXPECT_THROW(Writer.AddText("td", "value"), EReportWriteError);
    // Only tr is still open: AddText closed td although its text failed. The end of the scope then
    // closes tr.
    EXPECT_EQ(Writer.Depth(), 1);
  }
  EXPECT_EQ(Device.FData,
            QByteArray("\xEF\xBB\xBF<!DOCTYPE html>\r\n<tr>\r\n <td>\r\n </td>\r\n</tr>\r\n"));
}

} // namespace
