/*
 * Lays out plain-text tables. AddHeadings starts one buffered column per heading, and AddValue
 * appends to the column at FValueCount, which NewRow and NewTotal set back to 0. A table's lines
 * reach the device only in EndGroup, because the widths depend on every cell.
 */
#include "Reporting.TXT.h"

#include <algorithm>
#include <cassert>

TTextReportWriter::TTextReportWriter(QIODevice &Device)
    : FTextWriter(Device, QStringConverter::Utf8, true) {}

void TTextReportWriter::NewGroup(const QString &Caption) {
  // An empty caption separates tables with a blank line, but not at the very start of the output.
  if (FTextWriter.HoldsData() || !Caption.isEmpty())
    FTextWriter.WriteLine(Caption);
}

void TTextReportWriter::AddHeadings(const QStringList &Strings) {
  FTitleCount = Strings.size();
  for (const QString &Heading : Strings)
    FTextBuffer.push_back(QStringList{Heading});
}

void TTextReportWriter::AddValue(const QString &Value) {
  FTextBuffer.at(FValueCount).append(Value);
  ++FValueCount;
}

void TTextReportWriter::EndGroup() {
  std::vector<QStringList> Columns;
  // Emptied first, so the next group starts clean even after an early return or a failed write.
  Columns.swap(FTextBuffer);
  if (Columns.empty())
    return;
  const qsizetype LineCount = Columns.front().size();
  const bool Complete = std::all_of(Columns.begin(), Columns.end(),
                                    [&](const QStringList &C) { return C.size() == LineCount; });
  // Every caller gives each row one value per heading; a short column is a bug there.
  assert(Complete && "Reporting.TXT: columns of unequal length");
  if (!Complete)
    return;

  std::vector<qsizetype> Widths;
  for (const QStringList &Column : Columns) {
    qsizetype Width = 0;
    for (const QString &Cell : Column)
      Width = std::max(Width, Cell.size());
    Widths.push_back(Width);
  }
  // With widths 3 and 5, cells are padded to 3 and 6, the extra one being the gap; the underline
  // is "=== =====".
  for (qsizetype Line = 0; Line < LineCount; ++Line) {
    QString Text;
    for (size_t C = 0; C < Columns.size(); ++C)
      Text += Columns[C][Line].rightJustified(Widths[C] + (C == 0 ? 0 : 1), u' ');
    FTextWriter.WriteLine(Text);
    if (Line > 0)
      continue;
    QString Underline;
    for (size_t C = 0; C < Columns.size(); ++C)
      Underline += (C == 0 ? QString() : QStringLiteral(" ")) + QString(Widths[C], u'=');
    FTextWriter.WriteLine(Underline);
  }
}
