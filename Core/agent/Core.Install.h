#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// Registration of the agent as the systemd service VTRService, and the setup
// modes "sinstall" / "suninstall" that drive it through systemctl.

class ESetupError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TCommandResult {
  int ExitCode = 0;
  std::string Output; // standard output, then standard error
};

// Runs a program found on PATH with the caller's environment and waits for it.
// Throws ESetupError when it cannot be started.
TCommandResult RunAndCapture(const std::vector<std::string> &Args);
// Runs a program and waits for it without examining its exit code.
void RunAndWait(const std::vector<std::string> &Args);

class TSetupManager {
public:
  // Throws ESetupError when systemctl cannot be found.
  TSetupManager();

  static std::string GetServiceName() { return "VTRService"; }
  bool IsInstalled();
  bool IsRunning();
  void StartAndWait();
  void StopAndWait();

  // Replaced by tests so that polling does not take real seconds.
  std::function<void(std::chrono::milliseconds)> Sleep;

private:
  void WaitForState(bool Running);
  TCommandResult Systemctl(const std::vector<std::string> &Args);
};

// The folder that holds the unit file: $VTR_UNIT_DIR or /etc/systemd/system.
std::string UnitDirectory();
std::string UnitFilePath();
// The unit with ExecStart set to the executable, quoted when it has to be.
std::string BuildUnitFile(const std::string &ExecutablePath);
std::string QuoteExecStart(const std::string &ExecutablePath);
std::string CurrentExecutablePath();
// Throws ESetupError when the service could not start ExecutablePath: the unit
// hides the home folders (/home, /root, /run/user) from the agent.
void CheckServiceExecutable(const std::string &ExecutablePath);

// "/INSTALL" and "/UNINSTALL" (with "/SILENT"): write or remove the unit and
// report the result. Returns the process exit code.
int RegisterService(bool Silent);
int UnregisterService(bool Silent);
// "sinstall" and "suninstall". Return the process exit code.
int InstallAndStart();
int StopAndUninstall();

// Looks for the setup switches in the command line (any letter case, "-" or
// "/"). Returns true and sets ExitCode when one of them was handled.
bool RunSetupSwitches(int argc, char **argv, int &ExitCode);
