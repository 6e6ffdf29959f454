#pragma once

#include <string>

// What "vtrctl report" asks for: the provider report of one agent and period.
struct TCtlReportRequest {
  std::string Host;
  std::string PasswordFile; // empty: Password is handed over through a private file
  std::string Password;
  std::string From, To;
  std::string Provider, ContractDown, ContractUp;
  std::string Output; // empty: the HTML goes to standard output
};

// Writes the provider report through the console's own report code ("vtrconsole
// --report", beside vtrctl or on PATH), so that both give the same figures. Returns the
// console's exit status: 0 written, 1 the agent or the file failed, 2 a wrong request.
// Raises std::runtime_error when the console cannot be started.
int CtlReport(const TCtlReportRequest &Request);
