#pragma once

#include <QDate>
#include <QIODevice>
#include <QString>
#include <QStringConverter>
#include <QStringList>
#include <QTime>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>

static_assert(!std::is_same_v<int64_t, long long>, "overloads of AddValue assume LP64");

// Writes tables to a report document. The caller owns the output device and releases
// the writer (destroys it) before the device: destruction writes what is still pending
// and flushes. Calling order: WriteHeader; per table NewGroup, AddHeadings, rows
// (NewRow, one AddValue per heading, EndRow; totals with NewTotal/EndTotal) and
// EndGroup; finally WriteFooter.
class IReportWriter {
public:
  virtual ~IReportWriter() = default;

  virtual void WriteHeader() = 0;
  virtual void WriteFooter() = 0;
  virtual void NewGroup(const QString &Caption) = 0;
  virtual void EndGroup() = 0;
  virtual void AddHeadings(const QStringList &Strings) = 0;
  virtual void NewRow() = 0;
  virtual void EndRow() = 0;
  virtual void AddValue(const QString &Value) = 0;
  // Dates in the locale's short date format, times in its long time format, numbers
  // in decimal; every writer then treats the text like the text overload.
  void AddValue(const QDate &Value);
  void AddValue(const QTime &Value);
  void AddValue(int32_t Value);
  void AddValue(int64_t Value);
  void AddValue(uint32_t Value);
  void AddValue(uint64_t Value);
  // qint64 is long long while int64_t is long here: both spellings reach the same text.
  void AddValue(long long Value) { AddValue(static_cast<int64_t>(Value)); }
  void AddValue(unsigned long long Value) { AddValue(static_cast<uint64_t>(Value)); }
  void AddValue(const char *Value) { AddValue(QString::fromUtf8(Value)); }
  virtual void NewTotal() = 0;
  virtual void EndTotal() = 0;
};

// Conversions shared by every writer (exposed for callers that need the same text).
QString ReportDateText(const QDate &Value);
QString ReportTimeText(const QTime &Value);

// Process-wide report settings; the console keeps the defaults.
enum TCSVEncoding { ceAnsi = 0, ceUTF8 = 1, ceUTF16 = 2 };
extern TCSVEncoding CSVEncoding;
// Unset: the separator is derived from the locale (Reporting.CSV).
extern std::optional<QChar> CSVSeparator;
// Document title of HTML reports; the export command sets it to the report's name.
extern QString ReportTitle;

// A write to the report's device failed (disk full, device closed).
class EReportWriteError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Runs Body, then CleanUp, also when Body throws; then Body's error travels on (an
// error of CleanUp itself is dropped, the first one is what the user must see).
template <typename TBody, typename TCleanUp> void RunThen(TBody &&Body, TCleanUp &&CleanUp) {
  try {
    Body();
  } catch (...) {
    try {
      CleanUp();
    } catch (...) {
    }
    throw;
  }
  CleanUp();
}

// Unbuffered text writer on a device owned by the caller: converts to the chosen
// encoding, ends lines with CR LF and hands every write to the device at once, so a
// failing device raises from the call that wrote. Writes the encoding's byte-order
// mark when the device is at position 0 and WriteBOM is set.
class TReportTextWriter {
public:
  TReportTextWriter(QIODevice &Device, QStringConverter::Encoding Encoding, bool WriteBOM);
  TReportTextWriter(const TReportTextWriter &) = delete;
  TReportTextWriter &operator=(const TReportTextWriter &) = delete;

  void Write(const QString &Text);
  void WriteLine(const QString &Text = QString());
  // True once anything but the byte-order mark is in the output (also data that was
  // in the device before the writer was created).
  bool HoldsData() const { return FHoldsData; }

private:
  void WriteBytes(const QByteArray &Bytes);

  QIODevice &FDevice;
  QStringEncoder FEncoder;
  bool FHoldsData;
};
