#pragma once

// The charts of the provider report as small self-contained SVG documents: download and
// upload of each test against the contract, and the mean ping and download by hour of day.

#include "GUI.Report.Provider.h"

#include <QString>
#include <vector>

// The charts of the report as SVG documents, in the order the page shows them.
std::vector<QString> ProviderReportCharts(const TProviderFigures &Figures);
