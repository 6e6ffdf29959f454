/*
 * Produces an HTML report in two layers: THTMLWriter keeps the stack of open tags and indents each
 * line by its depth, and THTMLReportWriter maps groups, rows and values to table, tr and td
 * elements on top of it. WriteHeader leaves html and body open and WriteFooter writes nothing, so
 * the document is completed only when the writer is destroyed and the remaining tags are closed.
 */
#include "Reporting.HTML.h"

#include <cassert>

namespace {

// Runs Body, then closes the tag that the caller opened just before, also when Body
// fails, so the tag stack stays in step with the document.
template <typename TBody> void ThenCloseTag(THTMLWriter &Writer, TBody &&Body) {
  RunThen(Body, [&] { Writer.CloseTag(); });
}

} // namespace

THTMLWriter::THTMLWriter(QIODevice &Device) : FTextWriter(Device, QStringConverter::Utf8, true) {
  FTextWriter.WriteLine(QStringLiteral("<!DOCTYPE html>"));
}

THTMLWriter::~THTMLWriter() {
  try {
    // The try surrounds the whole loop, so the first failed write ends the closing.
    while (!FTags.empty())
      CloseTag();
  } catch (const EReportWriteError &) {
    // A destructor cannot report: the owner sees the failed device after release.
  }
}

QString THTMLWriter::Escape(const QString &Text) {
  if (Text.isEmpty())
    return QStringLiteral("&nbsp;");
  QString Result;
  Result.reserve(Text.size());
  // One pass over the source, so the & of an inserted entity is not escaped again: "a<b" gives
  // "a&lt;b".
  for (QChar C : Text) {
    switch (C.unicode()) {
    case u'"':
      Result += QStringLiteral("&quot;");
      break;
    case u'&':
      Result += QStringLiteral("&amp;");
      break;
    case u'<':
      Result += QStringLiteral("&lt;");
      break;
    case u'>':
      Result += QStringLiteral("&gt;");
      break;
    default:
      Result += C;
    }
  }
  return Result;
}

void THTMLWriter::WriteTagLine(const QString &Tag, const QString &Attributes) {
  QString Line = QString(Depth(), u' ') + u'<' + Tag;
  if (!Attributes.isEmpty())
    Line += u' ' + Attributes;
  FTextWriter.WriteLine(Line + u'>');
}

// The line is written before the push, so the tag is indented at its parent's level, and a tag
// whose write failed is never closed. Attributes is copied as given and must already be valid
// markup.
void THTMLWriter::AddTag(const QString &Tag, const QString &Attributes) {
  WriteTagLine(Tag, Attributes);
  FTags.push_back(Tag);
}

void THTMLWriter::AddClosedTag(const QString &Tag, const QString &Attributes) {
  WriteTagLine(Tag, Attributes);
}

// At depth 2, the text "5" in a td gives "<td>" after two spaces, "5" after three and "</td>"
// after two.
void THTMLWriter::AddText(const QString &Tag, const QString &Text, const QString &Attributes) {
  AddTag(Tag, Attributes);
  ThenCloseTag(*this, [&] { FTextWriter.WriteLine(QString(Depth(), u' ') + Escape(Text)); });
}

void THTMLWriter::CloseTag() {
  assert(!FTags.empty() && "Reporting.HTML: closing a tag with none open");
  const QString Tag = FTags.back();
  // Popped before writing: Depth() is then the level the opening tag was written at, and the stack
  // shrinks even if the write throws.
  FTags.pop_back();
  FTextWriter.WriteLine(QString(Depth(), u' ') + QStringLiteral("</") + Tag + u'>');
}

void THTMLWriter::AddHead(const QString &Title, const QString &Style) {
  AddTag(QStringLiteral("head"));
  ThenCloseTag(*this, [&] {
    AddClosedTag(QStringLiteral("meta"), QStringLiteral("charset=\"UTF-8\""));
    AddText(QStringLiteral("title"), Title);
    AddText(QStringLiteral("style"), Style);
  });
}

// Must stay free of quotes, ampersands and angle brackets: AddText escapes them, and browsers do
// not decode entities inside a style element.
const QString THTMLReportWriter::StyleSheet =
    QStringLiteral("th { background-color: gold; }\r\n"
                   "td { background-color: lightyellow; padding: 10px; }\r\n"
                   ".sum {font-weight: bold; }\r\n"
                   "table { border-spacing: 2px; }");

THTMLReportWriter::THTMLReportWriter(QIODevice &Device)
    : FHTMLWriter(std::make_unique<THTMLWriter>(Device)) {}

void THTMLReportWriter::WriteHeader() {
  FHTMLWriter->AddTag(QStringLiteral("html"));
  FHTMLWriter->AddHead(ReportTitle, StyleSheet);
  FHTMLWriter->AddTag(QStringLiteral("body"));
}

void THTMLReportWriter::NewGroup(const QString &Caption) {
  if (FGroupCount > 0) {
    // A nested table fills one row of the table around it, across that table's columns.
    FHTMLWriter->AddTag(QStringLiteral("tr"));
    // Read before the new table pushes its own count, so back() is still the surrounding table:
    // with three headings there, this gives colspan=3.
    FHTMLWriter->AddTag(QStringLiteral("td"),
                        QStringLiteral("colspan=") + QString::number(FColCounts.back()));
  }
  FHTMLWriter->AddTag(QStringLiteral("table"));
  FColCounts.push_back(0);
  if (!Caption.isEmpty())
    FHTMLWriter->AddText(QStringLiteral("caption"), Caption);
  ++FGroupCount;
}

void THTMLReportWriter::EndGroup() {
  // A nested group closes table, td and tr, the reverse of what NewGroup opened; the outermost
  // group closes just its table.
  if (FGroupCount > 1) {
    FHTMLWriter->CloseTag();
    FHTMLWriter->CloseTag();
  }
  FHTMLWriter->CloseTag();
  --FGroupCount;
  FColCounts.pop_back();
}

void THTMLReportWriter::AddHeadings(const QStringList &Strings) {
  if (!FColCounts.empty())
    FColCounts.back() = static_cast<int>(Strings.size());
  FHTMLWriter->AddTag(QStringLiteral("tr"));
  ThenCloseTag(*FHTMLWriter, [&] {
    for (const QString &Heading : Strings)
      FHTMLWriter->AddText(QStringLiteral("th"), Heading);
  });
}

void THTMLReportWriter::NewRow() {
  FHTMLWriter->AddTag(QStringLiteral("tr"));
  ++FRowCount;
}

void THTMLReportWriter::EndRow() {
  FHTMLWriter->CloseTag();
}

void THTMLReportWriter::AddValue(const QString &Value) {
  FHTMLWriter->AddText(QStringLiteral("td"), Value);
}

void THTMLReportWriter::NewTotal() {
  // The class matches the .sum rule in StyleSheet, which makes totals bold.
  FHTMLWriter->AddTag(QStringLiteral("tr"), QStringLiteral("class=\"sum\""));
}

void THTMLReportWriter::EndTotal() {
  FHTMLWriter->CloseTag();
}
