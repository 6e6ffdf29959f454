#pragma once

#include "Reporting.Base.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QLocale>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

// Expected report files live next to the tests, byte for byte.
inline QByteArray ReadFixture(const char *Name) {
  QFile File(QStringLiteral(VTR_SOURCE_DIR "/tests/Reporting/data/") + QString::fromUtf8(Name));
  if (!File.open(QIODevice::ReadOnly))
    ADD_FAILURE() << "missing fixture " << Name;
  return File.readAll();
}

// Runs Body on a fresh writer over a memory buffer and returns what was in the buffer
// after the writer was released.
template <typename TWriter>
QByteArray WriteReport(const std::function<void(IReportWriter &)> &Body) {
  QByteArray Bytes;
  QBuffer Buffer(&Bytes);
  Buffer.open(QIODevice::WriteOnly);
  {
    auto Writer = std::make_unique<TWriter>(Buffer);
    Body(*Writer);
  }
  return Bytes;
}

// Restores the process-wide report settings and the default locale after a test.
class TReportSettingsGuard {
public:
  TReportSettingsGuard() : FEncoding(CSVEncoding), FSeparator(CSVSeparator), FTitle(ReportTitle) {
    QLocale::setDefault(QLocale::c());
  }
  ~TReportSettingsGuard() {
    CSVEncoding = FEncoding;
    CSVSeparator = FSeparator;
    ReportTitle = FTitle;
    QLocale::setDefault(QLocale::c());
  }

private:
  TCSVEncoding FEncoding;
  std::optional<QChar> FSeparator;
  QString FTitle;
};
