#pragma once

#include "Reporting.Base.h"

// Comma-separated values: headings always quoted, a value only when it holds a space
// or a double quote. Text that a spreadsheet would run as a formula (starting with =,
// +, -, @, tab or CR) gets a leading single quote; numbers ("-5", "-1,5") stay numbers.
// The encoding follows CSVEncoding, the separator CSVSeparator.
class TCSVReportWriter : public IReportWriter {
public:
  explicit TCSVReportWriter(QIODevice &Device);

  using IReportWriter::AddValue;
  void WriteHeader() override {}
  void WriteFooter() override {}
  void NewGroup(const QString &Caption) override;
  void EndGroup() override {}
  void AddHeadings(const QStringList &Strings) override;
  void NewRow() override { FValueCount = 0; }
  void EndRow() override;
  void AddValue(const QString &Value) override;
  void NewTotal() override { FValueCount = 0; }
  void EndTotal() override;

private:
  TReportTextWriter FTextWriter;
  int FTitleCount = 0;
  int FValueCount = 0;
};

// The separator in effect: CSVSeparator when set, else derived from the locale.
QChar CSVListSeparator();
