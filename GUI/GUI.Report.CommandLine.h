#pragma once

// The provider report without a window:
//   vtrconsole --report --host H[:P] [--password-file F] --from YYYY-MM-DD --to YYYY-MM-DD
//              [--provider NAME] [--contract-down MAX[/NORMAL/MIN]] [--contract-up ...]
//              --output report.html|report.pdf

#include "GUI.Report.Provider.h"

#include <QStringList>

class TGUIHttpClient;

// Asks the agent behind Client for its facts and its data of the whole days From to To.
TReportSource FetchReportSource(TGUIHttpClient &Client, QDate From, QDate To);

// True when the command line asks for the report mode (before the application exists, so
// that it can run without a display).
bool IsReportMode(int argc, char **argv);

// Runs the report mode on the application's arguments; the exit status: 0 written, 1 the
// agent or the file failed, 2 a wrong command line.
int RunReportMode(const QStringList &Arguments);
