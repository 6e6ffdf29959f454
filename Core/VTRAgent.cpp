/*
 * Lets RunSetupSwitches handle the command line and prints the version when it declines.
 */
#include "Common.Types.h"
#include "Core.Install.h"

#include <iostream>

int main(int argc, char **argv) {
  int ExitCode = 0;
  if (RunSetupSwitches(argc, argv, ExitCode))
    return ExitCode;
  std::cout << "vtragent " << GetAppVersion() << "\n";
  return 0;
}
