/*
 * Turns the command line into a running agent. Setup switches are tried first and can end the
 * process, then CLI11 fills a TServiceOptions and TVTRService runs with it, its result becoming
 * the exit status.
 */
#include "Common.Types.h"
#include "Core.Install.h"
#include "Core.Service.h"

#include <CLI/CLI.hpp>
#include <iostream>

namespace {
const char *const UsageLine = "Usage: vtragent [--config PATH] [--data-dir DIR] [--port N] | "
                              "--version | --help";
} // namespace

int main(int argc, char **argv) {
  int ExitCode = 0;
  // Comes before the parser, so switches handled there never have to be known to CLI11.
  if (RunSetupSwitches(argc, argv, ExitCode))
    return ExitCode;

  CLI::App App{"Vantor agent: monitors the quality of the Internet connection.", "vtragent"};
  TServiceOptions Options;
  bool ShowVersion = false;
  App.add_option("--config", Options.ConfigPath,
                 "Configuration file (TOML); default /etc/vantor/agent.toml when it exists")
      ->type_name("PATH");
  App.add_option("--data-dir", Options.DataDir, "Folder of the database Vantor.DB")
      ->type_name("DIR");
  App.add_option("--port", Options.Port, "TCP and UDP port of the command server")
      ->type_name("N")
      ->check(CLI::Range(1, 65535));
  App.add_flag("--version", ShowVersion, "Print the version and exit");
  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &E) {
    // --help and --version end here with status 0; a wrong command line is a usage
    // error (status 2), unlike a refused start (status 1).
    if (E.get_exit_code() == 0)
      return App.exit(E);
    std::cerr << "vtragent: " << E.what() << "\n" << UsageLine << "\n";
    return 2;
  }

  // A plain flag, looked at only after a successful parse: a bad option beside --version still
  // ends with status 2.
  if (ShowVersion) {
    std::cout << "vtragent " << GetAppVersion() << "\n";
    return 0;
  }
  TVTRService Service(Options);
  return Service.Run();
}
