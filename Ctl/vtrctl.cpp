// vtrctl: the command-line client of Vantor agents, for scripts and cron jobs.

#include "Common.HttpComm.h"
#include "Common.Types.h"
#include "Ctl.Commands.h"
#include "Ctl.Output.h"
#include "Ctl.Report.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace {

// Exit statuses: the agent said yes, said no, could not be reached; and a wrong
// command line.
enum TExitStatus { esOk = 0, esRefused = 1, esUnreachable = 2, esUsage = 3 };

// "vtrctl outages" without dates: the last 30 days, today included.
constexpr int OutagesDefaultDays = 30;

const char *const Epilog =
    "The password is never taken from the command line: it is read from the file of\n"
    "--password-file (first line) or from the environment variable VTR_PASSWORD; with\n"
    "neither, the empty password of a new agent is sent.\n"
    "\n"
    "Exit status: 0 done, 1 refused by the agent (wrong password, a failed command or\n"
    "alert test), 2 the agent cannot be reached or answered nonsense, 3 wrong command line.";

// The parser writes into these members and RunCommand reads them. From and To serve period, report
// and outages alike, which works because one run has one command. An empty string stands for an
// option that was not given.
struct TCtlOptions {
  std::string Host = "127.0.0.1";
  std::string PasswordFile;
  std::string Format = "table";
  int TimeoutSeconds = static_cast<int>(DefaultExchangeTimeout.count());
  // period
  std::string From, To, List;
  // outages
  bool Hours = false;
  // settings set
  std::string Speed, Uptime, NewPasswordFile;
  // Empty unless the option was given, so every number a user types, 0 included, differs from "not
  // given".
  std::optional<int> PingInterval, SpeedInterval;
  // alerts
  std::string AlertsFile, AlertWhich;
  // report
  std::string Provider, ContractDown, ContractUp, Output;
  // discover
  std::string DiscoveryAddress = "255.255.255.255";
  int DiscoveryWaitMs = 1000;
};

// An error for the terminal: the agent's messages are its text, so each line is made
// printable; line breaks of any kind stay line breaks.
std::string ErrorText(std::string_view Message) {
  std::string Text;
  // The loop ends at the break. "a\r\nb" gives "a", a single line break, then "b"; a message
  // ending in a line break runs one more round with an empty piece and keeps that break.
  for (size_t Start = 0; Start <= Message.size();) {
    size_t End = Message.find_first_of("\r\n", Start);
    if (End == std::string_view::npos)
      End = Message.size();
    Text += PrintableText(Message.substr(Start, End - Start));
    if (End == Message.size())
      break;
    Text += '\n';
    // CR LF is skipped as a pair, since taking the two characters singly would print an empty line
    // between.
    Start = End + (Message.compare(End, 2, "\r\n") == 0 ? 2 : 1);
  }
  return Text;
}

// The file wins over the environment variable, and an unset variable gives the empty password.
// Only the file path can fail by way of reading.
std::string LoginPassword(const TCtlOptions &Options) {
  if (!Options.PasswordFile.empty())
    return ReadPasswordFile(Options.PasswordFile);
  const char *FromEnvironment = std::getenv("VTR_PASSWORD");
  return FromEnvironment ? FromEnvironment : "";
}

// The parser lets only "on" and "off" through, so any text other than "on" here is "off". No value
// means the setting is left alone.
std::optional<bool> OnOff(const std::string &Text) {
  if (Text.empty())
    return std::nullopt;
  return Text == "on";
}

// None is the answer for an empty name, when --list was not given; the parser has already rejected
// unknown names.
TPeriodList PeriodListByName(const std::string &Name) {
  if (Name == "speed")
    return TPeriodList::Speed;
  if (Name == "ping")
    return TPeriodList::Ping;
  if (Name == "downtime")
    return TPeriodList::Downtime;
  return TPeriodList::None;
}

// The argument of "alerts test": a file ("-" for standard input) holding an
// alert's JSON, or the GUID of one of the agent's alerts.
std::string AlertToTest(const std::string &Which) {
  // The file test comes first, so a regular file whose name looks like a GUID is read as JSON. A
  // name without such a file is passed on as it stands.
  if (Which == "-" || std::filesystem::is_regular_file(Which))
    return ReadInputFile(Which);
  return Which;
}

// Maps the parsed command to its function. front() relies on the parser having demanded exactly
// one command. The report command does not come here, as main handles it.
TCtlResult RunCommand(CLI::App &App, const TCtlOptions &O) {
  const CLI::App *Command = App.get_subcommands().front();
  const std::string Name = Command->get_name();
  // Discovery talks to no single agent, so it returns before a password is read or a client is
  // made; an unreadable password file does not stop it.
  if (Name == "discover")
    return CtlDiscover(O.DiscoveryAddress, std::chrono::milliseconds(O.DiscoveryWaitMs));

  const std::string Password = LoginPassword(O);
  TCtlClient Client(O.Host, Password);
  // Set before any command runs, so that it holds for every exchange below.
  Client.SetTimeout(std::chrono::seconds(O.TimeoutSeconds));
  if (Name == "status")
    return CtlStatus(Client, O.Host);
  if (Name == "period")
    return CtlPeriod(Client, O.From, O.To, PeriodListByName(O.List));
  if (Name == "path")
    return CtlPath(Client);
  if (Name == "outages") {
    const std::string Today = IsoDateText(DateOf(Now()));
    // Both ends count, hence the + 1: with 30 days and today the 30th, 30 - 30 + 1 gives the 1st,
    // and the 1st to the 30th are 30 days. Each end is filled in separately, so FROM alone runs
    // until today.
    const std::string From =
        O.From.empty() ? IsoDateText(DateOf(Now()) - OutagesDefaultDays + 1) : O.From;
    return CtlOutages(Client, From, O.To.empty() ? Today : O.To, O.Hours);
  }
  if (Name == "run-test")
    return CtlRunTest(Client);
  if (Name == "reset")
    return CtlReset(Client);
  // Only settings and alerts get this far. Both require a subcommand, so front() has an element; a
  // new command without subcommands must be handled above this line.
  const std::string Action = Command->get_subcommands().front()->get_name();
  if (Name == "settings" && Action == "set") {
    // The trailing {} leaves NewPassword empty, which keeps the agent's password unless a file is
    // named.
    TSettingsChange Change{OnOff(O.Speed), OnOff(O.Uptime), O.PingInterval, O.SpeedInterval, {}};
    if (!O.NewPasswordFile.empty())
      Change.NewPassword = ReadPasswordFile(O.NewPasswordFile);
    return CtlSettingsSet(Client, Password, Change);
  }
  if (Name == "settings")
    return CtlSettingsGet(Client);
  // From here on the command is alerts, as both settings cases have returned, so the action alone
  // decides.
  if (Action == "set")
    return CtlAlertsSet(Client, ReadInputFile(O.AlertsFile));
  if (Action == "test")
    return CtlAlertsTest(Client, AlertToTest(O.AlertWhich));
  return CtlAlertsGet(Client);
}

// Binds every option to a member of O by reference, so O must outlive the parsing. The defaults
// for options come first because they apply to options added later, and subcommands inherit them
// when they are created.
void DefineCommands(CLI::App &App, TCtlOptions &O) {
  // As with most tools, a repeated option counts with its last value.
  App.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The command line beats VTR_HOST, which beats the default in O.
  App.add_option("--host", O.Host, "Agent to talk to: HOST[:PORT], IPv6 as [ADDR]:PORT")
      ->envname("VTR_HOST")
      ->capture_default_str();
  App.add_option("--password-file", O.PasswordFile,
                 "File whose first line is the password (else $VTR_PASSWORD)")
      ->type_name("FILE");
  // Checked while parsing, so a wrong format is reported before anything is sent to the agent.
  App.add_option("--format", O.Format, "Output: table (for people), json or csv")
      ->check(CLI::IsMember({"table", "json", "csv"}))
      ->capture_default_str();
  App.add_option("--timeout", O.TimeoutSeconds,
                 "Seconds one exchange with the agent may take in all (connecting, sending and "
                 "the whole answer)")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  // Exactly one command; RunCommand depends on it when it takes the first.
  App.require_subcommand(1);

  App.add_subcommand("status", "Version, settings, speed-test state and problems of the agent");
  // The parser accepts any text as a date, so a malformed one shows up only when the command runs.
  CLI::App *Period = App.add_subcommand("period", "Summary of a period (dates yyyy-mm-dd)");
  Period->add_option("FROM", O.From, "First day")->required();
  Period->add_option("TO", O.To, "Last day")->required();
  Period->add_option("--list", O.List, "Rows instead of the summary: speed, ping or downtime")
      ->check(CLI::IsMember({"speed", "ping", "downtime"}));
  CLI::App *Report =
      App.add_subcommand("report", "Provider report of a period as HTML (or PDF with --output)");
  Report->add_option("FROM", O.From, "First day")->required();
  Report->add_option("TO", O.To, "Last day")->required();
  // Left empty, this and the contract options are not passed on to the console at all.
  Report->add_option("--provider", O.Provider, "Provider name");
  Report->add_option("--contract-down", O.ContractDown, "Contracted download, Mbit/s")
      ->type_name("MAX[/NORMAL/MIN]");
  Report->add_option("--contract-up", O.ContractUp, "Contracted upload, Mbit/s")
      ->type_name("MAX[/NORMAL/MIN]");
  Report->add_option("--output", O.Output, "File to write (.html or .pdf) instead of stdout")
      ->type_name("FILE");
  App.add_subcommand("path", "The path's layers (router, provider's first hop) and where the "
                             "running outage is");
  CLI::App *Outages = App.add_subcommand(
      "outages", "Down and name-resolution periods with where each was (dates yyyy-mm-dd)");
  // Not required, unlike the dates of period and report: RunCommand fills in empty ones.
  Outages->add_option("FROM", O.From, "First day (default: 30 days ago)");
  Outages->add_option("TO", O.To, "Last day (default: today)");
  Outages->add_flag("--hours", O.Hours, "The hours with lost cycles by where they were lost");
  App.add_subcommand("run-test", "Start a speed test now");
  App.add_subcommand("reset", "Delete every measurement (settings and alerts stay)");

  CLI::App *Settings = App.add_subcommand("settings", "Show or change the agent's settings");
  // "settings" alone is a usage error, which is what lets RunCommand read the action without a
  // check.
  Settings->require_subcommand(1);
  Settings->add_subcommand("get", "Show the settings");
  CLI::App *Set = Settings->add_subcommand("set", "Change settings; others keep their value");
  Set->add_option("--speed", O.Speed, "Speed testing on or off")
      ->check(CLI::IsMember({"on", "off"}));
  Set->add_option("--uptime", O.Uptime, "Uptime monitoring on or off")
      ->check(CLI::IsMember({"on", "off"}));
  Set->add_option("--ping", O.PingInterval, "Ping interval in seconds (1 to 3600)");
  Set->add_option("--interval", O.SpeedInterval, "Speed-test interval in minutes (1 to 1440)");
  Set->add_option("--new-password-file", O.NewPasswordFile,
                  "Set the password to the first line of this file (- for standard input)")
      ->type_name("FILE");

  CLI::App *Alerts = App.add_subcommand("alerts", "Show, replace or test the agent's alerts");
  Alerts->require_subcommand(1);
  Alerts->add_subcommand("get", "Show the alert list");
  Alerts->add_subcommand("set", "Replace the alert list with a JSON array")
      ->add_option("FILE", O.AlertsFile, "JSON file (- for standard input)")
      ->required();
  Alerts->add_subcommand("test", "Run one alert's program and e-mail once")
      ->add_option("ALERT", O.AlertWhich, "GUID of one of the agent's alerts, or a JSON file")
      ->required();

  CLI::App *Discover =
      App.add_subcommand("discover", "List the agents that answer a discovery datagram");
  Discover->add_option("--address", O.DiscoveryAddress, "IPv4 address[:PORT] to send to")
      ->capture_default_str();
  Discover->add_option("--wait", O.DiscoveryWaitMs, "Milliseconds to listen for answers")
      ->check(CLI::Range(1, 60000))
      ->capture_default_str();
  // Options of the program (--format, --host, ...) may follow the command too.
  const std::function<void(CLI::App &)> FallThrough = [&FallThrough](CLI::App &Parent) {
    // The empty filter lists every defined subcommand; the call without an argument would list
    // only the parsed ones, and there are none yet.
    for (CLI::App *Sub : Parent.get_subcommands({})) {
      Sub->fallthrough();
      FallThrough(*Sub);
    }
  };
  // Runs last, since it reaches only commands that already exist. Both levels need it: in
  // "settings get --format json" the option climbs from get to settings and from there to the
  // program.
  FallThrough(App);
}

} // namespace

int main(int argc, char **argv) {
  CLI::App App{"vtrctl: command-line client of Vantor agents.", "vtrctl"};
  App.footer(Epilog);
  App.set_version_flag("--version", "vtrctl " + GetAppVersion());
  App.set_help_all_flag("--help-all", "Print the help of every command and exit");
  TCtlOptions Options;
  DefineCommands(App, Options);
  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &E) {
    // --help and --version also arrive as exceptions, with code 0; exit prints their text. Other
    // parse errors get this program's own status, not the library's.
    if (E.get_exit_code() == 0)
      return App.exit(E);
    std::cerr << "vtrctl: " << E.what() << "\nRun vtrctl --help for the commands.\n";
    return esUsage;
  }
  try {
    // Handled apart from RunCommand because the console talks to the agent and makes the output,
    // so there is no JSON to print and --format and --timeout have no effect.
    if (App.got_subcommand("report")) {
      // The values are matched by position and are all strings, so a changed field order in
      // TCtlReportRequest would compile and mix them up. When both a password file and a password
      // are set, CtlReport uses the file.
      const TCtlReportRequest Request{
          Options.Host,     Options.PasswordFile, LoginPassword(Options), Options.From,  Options.To,
          Options.Provider, Options.ContractDown, Options.ContractUp,     Options.Output};
      // The console's statuses: 1 the agent or the file failed, 2 a wrong request.
      const int Status = CtlReport(Request);
      // A 2 from the console would read as "unreachable" here, so it becomes 3; 0 and 1 mean the
      // same on both sides.
      return Status == 2 ? esUsage : Status;
    }
    // The command finishes before printing starts, so a failed one leaves standard output empty
    // and scripts see only the message on standard error.
    PrintResult(RunCommand(App, Options), CtlFormatByName(Options.Format), std::cout);
    return esOk;
  } catch (const ECtlRefused &E) {
    std::cerr << "vtrctl: " << ErrorText(E.what()) << "\n";
    return esRefused;
  } catch (const ECtlUnreachable &E) {
    std::cerr << "vtrctl: " << ErrorText(E.what()) << "\n";
    return esUnreachable;
  } catch (const std::exception &E) {
    // Bad dates, unreadable files: the command line asked for something impossible.
    std::cerr << "vtrctl: " << ErrorText(E.what()) << "\n";
    // Other standard exceptions end here too, such as the one raised when the console cannot be
    // started.
    return esUsage;
  }
}
