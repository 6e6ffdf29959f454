// vtrconsole: the desktop console of Vantor.
//   vtrconsole [-auto] [--discovery-address ADDR[:PORT]]
//   vtrconsole --report ... (the provider report without a window; --report --help)

#include "GUI.Connect.h"
#include "GUI.Error.h"
#include "GUI.FindServers.h"
#include "GUI.Main.h"
#include "GUI.Report.CommandLine.h"
#include "GUI.Types.h"

#include <QCommandLineParser>

#include <memory>

namespace {

// "auto" introduced by "-" or "/", in any letter case: start with the window hidden.
bool TakeAutoSwitch(QStringList &Arguments) {
  bool Found = false;
  for (qsizetype I = Arguments.size() - 1; I >= 1; --I) {
    const QString &A = Arguments[I];
    if ((A.startsWith('-') || A.startsWith('/')) &&
        A.mid(1).compare(QStringLiteral("auto"), Qt::CaseInsensitive) == 0) {
      Arguments.removeAt(I);
      Found = true;
    }
  }
  return Found;
}

} // namespace

int main(int argc, char **argv) {
  // The report mode draws no window and must also run where there is no display.
  const bool ReportMode = IsReportMode(argc, argv);
  if (ReportMode && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  TConsoleApplication App(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vantor"));
  QApplication::setOrganizationName(QStringLiteral("Quillon"));
  QApplication::setApplicationDisplayName(QStringLiteral("Vantor"));

  QStringList Arguments = QApplication::arguments();
  if (ReportMode)
    return RunReportMode(Arguments);
  const bool StartHidden = TakeAutoSwitch(Arguments);
  QCommandLineParser Parser;
  Parser.setApplicationDescription(QStringLiteral("Vantor management console"));
  Parser.addHelpOption();
  QCommandLineOption DiscoveryOption(
      QStringLiteral("discovery-address"),
      QStringLiteral("IPv4 address (optionally :PORT) that discovery is sent to; "
                     "default 255.255.255.255."),
      QStringLiteral("ADDR"));
  Parser.addOption(DiscoveryOption);
  Parser.process(Arguments);
  if (Parser.isSet(DiscoveryOption)) {
    try {
      DiscoveryTarget = ParseDiscoveryAddress(Parser.value(DiscoveryOption).toStdString());
    } catch (const std::exception &E) {
      fprintf(stderr, "vtrconsole: %s\n", E.what());
      return 2;
    }
  }

  auto ConsolePreferences = std::make_unique<TPreferences>();
  Preferences = ConsolePreferences.get();

  int Result = RunConsole(StartHidden);
  Preferences = nullptr;
  return Result;
}
