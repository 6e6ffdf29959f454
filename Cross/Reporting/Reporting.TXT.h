#pragma once

#include "Reporting.Base.h"

#include <vector>

// Plain-text table, columns right-aligned to their widest cell (UTF-16 code units).
// A group is buffered column by column and laid out when it ends. UTF-8 with a
// byte-order mark.
class TTextReportWriter : public IReportWriter {
public:
  explicit TTextReportWriter(QIODevice &Device);

  using IReportWriter::AddValue;
  void WriteHeader() override {}
  void WriteFooter() override {}
  void NewGroup(const QString &Caption) override;
  void EndGroup() override;
  void AddHeadings(const QStringList &Strings) override;
  void NewRow() override { FValueCount = 0; }
  void EndRow() override {}
  // A value beyond the last heading throws std::out_of_range.
  void AddValue(const QString &Value) override;
  void NewTotal() override { FValueCount = 0; }
  void EndTotal() override {}

private:
  TReportTextWriter FTextWriter;
  // Each column: the heading, then the column's value of every row.
  std::vector<QStringList> FTextBuffer;
  int FTitleCount = 0;
  int FValueCount = 0;
};
