#pragma once

#include "Reporting.Base.h"

#include <memory>
#include <vector>

// Writes an HTML document line by line: a stack of open tags gives the indentation
// (one space per level), every line ends with CR LF, text is escaped. UTF-8 with a
// byte-order mark. Destruction closes every tag still open.
class THTMLWriter {
public:
  explicit THTMLWriter(QIODevice &Device);
  ~THTMLWriter();
  THTMLWriter(const THTMLWriter &) = delete;
  THTMLWriter &operator=(const THTMLWriter &) = delete;

  void AddTag(const QString &Tag, const QString &Attributes = QString());
  void AddClosedTag(const QString &Tag, const QString &Attributes = QString());
  void AddText(const QString &Tag, const QString &Text, const QString &Attributes = QString());
  void CloseTag();
  void AddHead(const QString &Title, const QString &Style);
  int Depth() const { return static_cast<int>(FTags.size()); }

  // "&nbsp;" for an empty text, else the text with " & < > as entities.
  static QString Escape(const QString &Text);

private:
  void WriteTagLine(const QString &Tag, const QString &Attributes);

  TReportTextWriter FTextWriter;
  std::vector<QString> FTags;
};

// Every group is a table; a group opened inside another sits in a row whose one cell
// spans all headings written so far.
class THTMLReportWriter : public IReportWriter {
public:
  explicit THTMLReportWriter(QIODevice &Device);

  using IReportWriter::AddValue;
  void WriteHeader() override;
  void WriteFooter() override {}
  void NewGroup(const QString &Caption) override;
  void EndGroup() override;
  void AddHeadings(const QStringList &Strings) override;
  void NewRow() override;
  void EndRow() override;
  void AddValue(const QString &Value) override;
  void NewTotal() override;
  void EndTotal() override;

  static const QString StyleSheet;

private:
  std::unique_ptr<THTMLWriter> FHTMLWriter;
  int FRowCount = 0;
  // The heading count of every open table, the innermost last.
  std::vector<int> FColCounts;
  int FGroupCount = 0;
};
