/*
 * Holds the process-wide report settings, turns dates, times and integers into text, and
 * implements the text writer that the report formats send their output through. The typed AddValue
 * overloads all end in the QString overload that a concrete writer supplies, so a format handles
 * text alone. On the output side Write encodes the text and WriteBytes hands it to the device,
 * raising EReportWriteError on failure.
 */
#include "Reporting.Base.h"

#include <QFileDevice>
#include <QLocale>
#include <cassert>

TCSVEncoding CSVEncoding = ceAnsi;
std::optional<QChar> CSVSeparator;
QString ReportTitle;

namespace {

// The locale's long time format names the time zone ("t"), which a time of day does
// not have: drop that field and the space before it.
QString LongTimeFormat() {
  // For example, "h:mm:ss AP t" becomes "h:mm:ss AP".
  const QString Format = QLocale().timeFormat(QLocale::LongFormat);
  QString Result;
  bool Quoted = false;
  for (QChar C : Format) {
    // Text between single quotes is literal in a Qt format, so a t in there is kept.
    if (C == u'\'')
      Quoted = !Quoted;
    if (!Quoted && C == u't')
      continue;
    Result += C;
  }
  return Result.trimmed();
}

} // namespace

QString ReportDateText(const QDate &Value) {
  return QLocale().toString(Value, QLocale::ShortFormat);
}

QString ReportTimeText(const QTime &Value) {
  return QLocale().toString(Value, LongTimeFormat());
}

void IReportWriter::AddValue(const QDate &Value) {
  AddValue(ReportDateText(Value));
}
void IReportWriter::AddValue(const QTime &Value) {
  AddValue(ReportTimeText(Value));
}
void IReportWriter::AddValue(int32_t Value) {
  AddValue(QString::number(Value));
}
void IReportWriter::AddValue(int64_t Value) {
  AddValue(QString::number(Value));
}
void IReportWriter::AddValue(uint32_t Value) {
  AddValue(QString::number(Value));
}
void IReportWriter::AddValue(uint64_t Value) {
  AddValue(QString::number(Value));
}

TReportTextWriter::TReportTextWriter(QIODevice &Device, QStringConverter::Encoding Encoding,
                                     bool WriteBOM)
    : FDevice(Device), FEncoder(Encoding, QStringConverter::Flag::Stateless),
      FHoldsData(Device.pos() > 0) {
  assert(Device.isWritable() && "Reporting.Base: device not open for writing");
  // The mark bypasses Write, so FHoldsData stays false and an empty first caption still produces
  // no blank line.
  if (WriteBOM && Device.pos() == 0)
    WriteBytes(FEncoder(QString(QChar::ByteOrderMark)));
}

void TReportTextWriter::Write(const QString &Text) {
  if (Text.isEmpty())
    return;
  WriteBytes(FEncoder(Text));
  FHoldsData = true;
}

void TReportTextWriter::WriteLine(const QString &Text) {
  Write(Text + QStringLiteral("\r\n"));
}

void TReportTextWriter::WriteBytes(const QByteArray &Bytes) {
  if (FDevice.write(Bytes) != Bytes.size())
    throw EReportWriteError(FDevice.errorString().toStdString());
  // A file device buffers on its own, so a full disk may only show at the flush.
  if (auto *File = qobject_cast<QFileDevice *>(&FDevice); File && !File->flush())
    throw EReportWriteError(File->errorString().toStdString());
}
