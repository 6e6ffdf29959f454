#include "Reporting.CSV.h"

#include <QLocale>
#include <cassert>

namespace {

// Linux has no ANSI code page: setting 0 writes the locale's character set, which is
// UTF-8 on every current system (Qt's System encoding), and like a code page it gets
// no byte-order mark.
QStringConverter::Encoding EncodingOf(TCSVEncoding Setting) {
  switch (Setting) {
  case ceAnsi:
    return QStringConverter::System;
  case ceUTF8:
    return QStringConverter::Utf8;
  case ceUTF16:
    return QStringConverter::Utf16LE;
  }
  assert(false && "Reporting.CSV: unknown CSVEncoding");
  return QStringConverter::Utf8;
}

// What a reader would otherwise take apart: the separator, a quote or a line break.
bool HoldsSpecial(const QString &Text) {
  return Text.contains(CSVListSeparator()) || Text.contains(u'"') || Text.contains(u'\r') ||
         Text.contains(u'\n');
}

// A decimal number as the number overloads and the console's figures write it: an
// optional sign, digits, and a fraction after a point or a comma ("-5", "-1,5").
bool IsPlainNumber(const QString &Text) {
  qsizetype Pos = Text.startsWith(u'-') || Text.startsWith(u'+') ? 1 : 0;
  const qsizetype FirstDigit = Pos;
  while (Pos < Text.size() && Text[Pos].isDigit() && Text[Pos].unicode() < 128)
    ++Pos;
  if (Pos == FirstDigit)
    return false;
  if (Pos < Text.size() && (Text[Pos] == u'.' || Text[Pos] == u',')) {
    const qsizetype FirstDecimal = ++Pos;
    while (Pos < Text.size() && Text[Pos].isDigit() && Text[Pos].unicode() < 128)
      ++Pos;
    if (Pos == FirstDecimal)
      return false;
  }
  return Pos == Text.size();
}

// Text a spreadsheet would run as a formula (=, +, -, @, or a tab or CR before one)
// gets a leading single quote, which spreadsheets show as text; numbers stay numbers.
QString WithoutFormula(const QString &Text) {
  static const QString FormulaStarts = QStringLiteral("=+-@\t\r");
  if (Text.isEmpty() || !FormulaStarts.contains(Text.front()) || IsPlainNumber(Text))
    return Text;
  return u'\'' + Text;
}

QString Quoted(const QString &Text) {
  QString Inner = Text;
  Inner.replace(u'"', QStringLiteral("\"\""));
  return u'"' + Inner + u'"';
}

} // namespace

// Linux locales have no list separator: use the comma, unless the locale writes its
// decimal numbers with a comma, where spreadsheets expect the semicolon.
QChar CSVListSeparator() {
  if (CSVSeparator)
    return *CSVSeparator;
  return QLocale().decimalPoint() == QStringLiteral(",") ? u';' : u',';
}

TCSVReportWriter::TCSVReportWriter(QIODevice &Device)
    : FTextWriter(Device, EncodingOf(CSVEncoding), CSVEncoding != ceAnsi) {}

void TCSVReportWriter::NewGroup(const QString &Text) {
  const QString Caption = WithoutFormula(Text);
  if (FTextWriter.HoldsData() || !Caption.isEmpty())
    FTextWriter.WriteLine(HoldsSpecial(Caption) ? Quoted(Caption) : Caption);
}

void TCSVReportWriter::AddHeadings(const QStringList &Strings) {
  FTitleCount = Strings.size();
  FValueCount = 0;
  QStringList Cells;
  for (const QString &Heading : Strings)
    Cells << Quoted(WithoutFormula(Heading));
  FTextWriter.WriteLine(Cells.join(CSVListSeparator()));
}

void TCSVReportWriter::AddValue(const QString &Text) {
  const QString Value = WithoutFormula(Text);
  const bool NeedsQuotes = Value.contains(u' ') || HoldsSpecial(Value);
  FTextWriter.Write(NeedsQuotes ? Quoted(Value) : Value);
  ++FValueCount;
  if (FValueCount < FTitleCount)
    FTextWriter.Write(CSVListSeparator());
  assert(FValueCount <= FTitleCount && "Reporting.CSV: more values than headings");
}

void TCSVReportWriter::EndRow() {
  FTextWriter.WriteLine();
}
void TCSVReportWriter::EndTotal() {
  FTextWriter.WriteLine();
}
