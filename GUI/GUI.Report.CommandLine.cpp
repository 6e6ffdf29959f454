/*
 * Produces the provider report without a window. RunReportMode turns the options into a
 * TReportRequest, has FetchReportSource collect the agent's data through one client, computes the
 * figures from both and writes the file. Each answer is read from the client's reader before the
 * next command goes out, with the session setup first. Faults in the options travel as EUsage and
 * end with status 2; errors while fetching, computing or writing end with status 1.
 */
#include "GUI.Report.CommandLine.h"

#include "GUI.Http.Client.h"
#include "GUI.Main.Period.h"
#include "GUI.Report.Writer.h"

#include <QCommandLineParser>
#include <QFile>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace {

// Derives from std::runtime_error, so the inner std::exception handler of RunReportMode would
// catch it as well. Code that wants status 2 has to throw it before that inner block is entered.
class EUsage : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

QDate DateOption(const QCommandLineParser &Parser, const QCommandLineOption &Option) {
  const QString Text = Parser.value(Option);
  // fromString gives an invalid date for an empty text, a wrong format and an impossible day such
  // as 30 February alike, so the one check below covers them all.
  const QDate Day = QDate::fromString(Text, Qt::ISODate);
  if (!Day.isValid())
    throw EUsage("--" + Option.names().front().toStdString() + " needs a date YYYY-MM-DD, not \"" +
                 Text.toStdString() + "\"");
  return Day;
}

TContractSpeeds SpeedsOption(const QCommandLineParser &Parser, const QCommandLineOption &Option) {
  try {
    // An option that was not given has an empty value, which parses to three unknown speeds and
    // raises nothing.
    return ParseContractSpeeds(Parser.value(Option).toStdString());
  } catch (const std::invalid_argument &E) {
    // The parser's message does not say which direction failed, so the option's name is put before
    // it. The change of type also turns the fault into status 2.
    throw EUsage("--" + Option.names().front().toStdString() + ": " + E.what());
  }
}

// The first line of the file: the password as the console's connect dialog takes it.
std::string ReadPasswordFile(const QString &Path) {
  QFile File(Path);
  if (!File.open(QIODevice::ReadOnly))
    throw EUsage("cannot read the password file \"" + Path.toStdString() +
                 "\": " + File.errorString().toStdString());
  QByteArray Line = File.readLine();
  // readLine keeps the line end, so "secret\r\n" loses two characters here. Other blanks at the
  // end stay part of the password, and an empty file gives an empty password.
  while (Line.endsWith('\n') || Line.endsWith('\r'))
    Line.chop(1);
  return Line.toStdString();
}

} // namespace

TReportSource FetchReportSource(TGUIHttpClient &Client, QDate From, QDate To) {
  TReportSource Source;
  Client.Execute(XmlSessionSetup, {}, {});
  Source.Agent = ReadAgentFacts(Client.Reader());
  Source.Agent.Host = Client.Host();
  // Both bounds are sent as local midnight. The upper one is the last day itself, not the day
  // after it.
  const TCommandValues Days = {TCommandValue::Date(FromQDateTime(QDateTime(From, QTime(0, 0)))),
                               TCommandValue::Date(FromQDateTime(QDateTime(To, QTime(0, 0))))};
  Client.Execute(XmlGetPeriodData, {"date-lo", "date-hi"}, Days);
  // This assignment replaces the whole of Items, so it has to come before the latencies are stored
  // in Items.Latencies below.
  Source.Items = ReadPeriodItems(Client.Reader());
  // Latency under load and the record of pinging come from agents that keep them; an
  // older one lacks the commands.
  auto Later = [&](TXMLCommand Command, const std::function<void(TCommandReader &)> &Read) {
    try {
      // The same two day bounds serve each of these commands. Read runs only when Execute did not
      // throw, so a refused command leaves its part of Source as it was constructed.
      Client.Execute(Command, {"date-lo", "date-hi"}, Days);
      Read(Client.Reader());
    } catch (const EHttpException &E) {
      // Only the answer for an unimplemented command is swallowed. Another HTTP failure is passed
      // on and ends the report, since a gap in the data would otherwise look like an agent without
      // the command.
      if (std::string(E.what()) != UnimplementedCommandText)
        throw;
    }
  };
  Later(XmlGetResponsiveness,
        [&](TCommandReader &Reader) { Source.Items.Latencies = ReadLatencyItems(Reader); });
  Later(XmlGetPingSchedule,
        [&](TCommandReader &Reader) { Source.Schedule = ReadPingSchedule(Reader); });
  Later(XmlGetOutages, [&](TCommandReader &Reader) {
    TOutageData Data = ReadOutageData(Reader);
    Source.Outages = std::move(Data.Outages);
    Source.LossHours = std::move(Data.Hours);
  });
  return Source;
}

bool IsReportMode(int argc, char **argv) {
  // Starts at 1 because argv[0] is the program. The whole argument must match, so "--report"
  // counts at any later position but "--report=x" does not.
  for (int K = 1; K < argc; ++K)
    if (std::strcmp(argv[K], "--report") == 0)
      return true;
  return false;
}

int RunReportMode(const QStringList &Arguments) {
  QCommandLineParser Parser;
  Parser.setApplicationDescription(
      QStringLiteral("Writes the provider report of one agent without opening a window."));
  Parser.addHelpOption();
  const QCommandLineOption Report(QStringLiteral("report"), QStringLiteral("Report mode."));
  const QCommandLineOption Host(QStringLiteral("host"),
                                QStringLiteral("Agent as HOST or HOST:PORT (IPv6 in brackets)."),
                                QStringLiteral("HOST"));
  const QCommandLineOption PasswordFile(
      QStringLiteral("password-file"),
      QStringLiteral("File whose first line is the agent's password (default: empty)."),
      QStringLiteral("FILE"));
  const QCommandLineOption From(QStringLiteral("from"), QStringLiteral("First day, YYYY-MM-DD."),
                                QStringLiteral("DATE"));
  const QCommandLineOption To(QStringLiteral("to"), QStringLiteral("Last day, YYYY-MM-DD."),
                              QStringLiteral("DATE"));
  const QCommandLineOption Provider(QStringLiteral("provider"), QStringLiteral("Provider name."),
                                    QStringLiteral("NAME"));
  const QCommandLineOption Down(QStringLiteral("contract-down"),
                                QStringLiteral("Contracted download in Mbit/s: MAX[/NORMAL/MIN]."),
                                QStringLiteral("SPEEDS"));
  const QCommandLineOption Up(QStringLiteral("contract-up"),
                              QStringLiteral("Contracted upload in Mbit/s: MAX[/NORMAL/MIN]."),
                              QStringLiteral("SPEEDS"));
  const QCommandLineOption Output(QStringLiteral("output"),
                                  QStringLiteral("File to write: .html or .pdf."),
                                  QStringLiteral("FILE"));
  Parser.addOptions({Report, Host, PasswordFile, From, To, Provider, Down, Up, Output});
  // process() ends the program by itself for an unknown option or a missing value, so the checks
  // below see only options that were parsed.
  Parser.process(Arguments); // --help prints and exits
  try {
    // The first option missing in this order is the one reported.
    for (const QCommandLineOption *Needed : {&Host, &From, &To, &Output})
      if (!Parser.isSet(*Needed))
        throw EUsage("--" + Needed->names().front().toStdString() + " is required");
    if (!Parser.positionalArguments().isEmpty())
      throw EUsage("unexpected argument \"" + Parser.positionalArguments().front().toStdString() +
                   "\"");
    TReportRequest Request;
    Request.From = DateOption(Parser, From);
    Request.To = DateOption(Parser, To);
    // Equal dates pass: they ask for a report of a single day.
    if (Request.To < Request.From)
      throw EUsage("--to is before --from");
    Request.Contract.Provider = Parser.value(Provider).toStdString();
    Request.Contract.Down = SpeedsOption(Parser, Down);
    Request.Contract.Up = SpeedsOption(Parser, Up);
    const std::string Password =
        Parser.isSet(PasswordFile) ? ReadPasswordFile(Parser.value(PasswordFile)) : std::string();

    TGUIHttpClient Client;
    Client.SetHost(Parser.value(Host).toStdString());
    Client.SetPassword(Password);
    try {
      const TProviderFigures Figures =
          ComputeProviderFigures(Request, FetchReportSource(Client, Request.From, Request.To));
      WriteProviderReportFile(Parser.value(Output), Figures, QDateTime::currentDateTime());
    } catch (const std::exception &E) {
      std::fprintf(stderr, "vtrconsole: %s\n", E.what());
      return 1;
    }
  } catch (const EUsage &E) {
    std::fprintf(stderr, "vtrconsole: %s\n", E.what());
    return 2;
  }
  return 0;
}
