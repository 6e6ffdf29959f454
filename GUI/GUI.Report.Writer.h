#pragma once

// Lays the provider report out: one self-contained HTML page (inline SVG charts, no
// scripts, no outside files, A4 pages in print) and the same content as PDF.

#include "GUI.Report.Charts.h"
#include "GUI.Report.Provider.h"

#include <QDateTime>
#include <QString>
#include <vector>

class QIODevice;

// Browser: charts as inline SVG. Print: charts as placeholders "chart:<index>" for the
// PDF writer, which draws the same SVG there (Qt's rich text knows no inline SVG).
enum TReportFlavour { rfBrowser, rfPrint };

QString ProviderReportHtml(const TProviderFigures &Figures, const QDateTime &Generated,
                           TReportFlavour Flavour = rfBrowser);

// PDF on A4 with numbered pages; each section starts a page.
void WriteProviderReportPdf(QIODevice &Device, const TProviderFigures &Figures,
                            const QDateTime &Generated);

// Creates (or replaces) Path: PDF when its name ends in ".pdf" (any case), else HTML
// (UTF-8). Throws std::runtime_error when the file cannot be written.
void WriteProviderReportFile(const QString &Path, const TProviderFigures &Figures,
                             const QDateTime &Generated);
