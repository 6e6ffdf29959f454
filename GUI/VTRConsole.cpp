// vtrconsole: the desktop console of Vantor.
//   vtrconsole [-auto] [--discovery-address ADDR[:PORT]]
//   vtrconsole --version | --help
//   vtrconsole --report ... (the provider report without a window; --report --help)

#include "Common.Types.h"
#include "GUI.Connect.h"
#include "GUI.Error.h"
#include "GUI.FindServers.h"
#include "GUI.Install.h"
#include "GUI.Main.Timings.h"
#include "GUI.Main.h"
#include "GUI.Report.CommandLine.h"
#include "GUI.Types.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <cstdio>
#include <cstring>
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

// --help and --version print and end: they need no desktop, also over ssh.
void NoDesktopForTextOnly(int argc, char **argv) {
  for (int I = 1; I < argc; ++I)
    for (const char *Switch : {"--help", "-h", "-?", "--help-all", "--version", "-v"})
      if (std::strcmp(argv[I], Switch) == 0 && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return;
      }
}

// The console after its application object exists: marks itself running for installation
// tools, chooses the dark appearance from the desktop's palette, creates the main window
// (hidden when StartHidden, the "auto" switch) and runs until the window closes.
int RunConsole(bool StartHidden) {
  TInstallMutex Marker("Quillon Vantor");
  bool Dark = IsDarkPalette(QApplication::palette());
  if (Dark)
    ApplyDarkAppearance();
  QApplication::setApplicationDisplayName("Vantor");
  TConsoleOptions Options;
  Options.Dark = Dark;
  auto Timings = TConsoleTimings::FromEnvironment();
  TfmVantor Window(Options);
  if (Timings)
    Timings->Watch(Window);
  if (!StartHidden)
    Window.show();
  // Hidden, the window still connects and polls its devices; the tray icon shows it.
  return QApplication::exec();
}

} // namespace

int main(int argc, char **argv) {
  NoDesktopForTextOnly(argc, argv);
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
  bool StartHidden = TakeAutoSwitch(Arguments);
  QCommandLineParser Parser;
  Parser.setApplicationDescription(QStringLiteral("Vantor management console"));
  Parser.addHelpOption();
  QCommandLineOption VersionOption(QStringLiteral("version"),
                                   QStringLiteral("Print the version and exit."));
  Parser.addOption(VersionOption);
  // Taken out before parsing (it has forms a parser does not know); listed for --help.
  QCommandLineOption AutoOption(
      QStringLiteral("auto"),
      QStringLiteral("Start with the window hidden; the agents are still connected and polled "
                     "and the tray icon shows the window. Also -auto or /auto, any letter case."));
  Parser.addOption(AutoOption);
  QCommandLineOption DiscoveryOption(
      QStringLiteral("discovery-address"),
      QStringLiteral("IPv4 address (optionally :PORT) that discovery is sent to; "
                     "default 255.255.255.255."),
      QStringLiteral("ADDR"));
  Parser.addOption(DiscoveryOption);
  // Handled before parsing (RunReportMode); listed for --help.
  QCommandLineOption ReportOption(
      QStringLiteral("report"),
      QStringLiteral("Write a provider report of one agent without a window; "
                     "--report --help lists its options."));
  Parser.addOption(ReportOption);
  if (!Parser.parse(Arguments)) {
    std::fprintf(stderr, "vtrconsole: %s\n", qPrintable(Parser.errorText()));
    return 2;
  }
  if (Parser.isSet(QStringLiteral("help")) || Parser.isSet(QStringLiteral("help-all"))) {
    // Named as the program, not by the path it was started with.
    QString Help = Parser.helpText();
    Help.replace(QRegularExpression(QStringLiteral("^Usage: \\S+")),
                 QStringLiteral("Usage: vtrconsole"));
    std::fputs(qPrintable(Help), stdout);
    return 0;
  }
  if (Parser.isSet(VersionOption)) {
    std::printf("vtrconsole %s\n", GetAppVersion().c_str());
    return 0;
  }
  StartHidden = StartHidden || Parser.isSet(AutoOption);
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
