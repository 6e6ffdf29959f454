/*
 * Checks server discovery from both ends: FindServers asks a real agent on loopback for its name,
 * and the console program is run to see how it treats the discovery address option.
 */
#include "GUI.FindServers.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

TEST(FindServersWithAgent, RealAgentAnswersWithItsComputerName) {
  TAgentProcess Agent;
  Agent.Start();
  char Host[256] = {};
  // One byte less than the buffer keeps the final zero, as a cut name need not be terminated.
  gethostname(Host, sizeof(Host) - 1);
  std::string Expected(Host);
  // The agent reports the name up to the first dot, at most 15 characters:
  // "build-server-number.lan" becomes "build-server-nu".
  Expected = Expected.substr(0, Expected.find('.')).substr(0, 15);

  QStringList Items;
  FindServers(Items, ParseDiscoveryAddress("127.0.0.1:" + std::to_string(Agent.Port())));
  EXPECT_EQ(Items, QStringList{QString::fromStdString(Expected)});
  // Searching again into the same list must not add the agent a second time.
  FindServers(Items, ParseDiscoveryAddress("127.0.0.1:" + std::to_string(Agent.Port())));
  EXPECT_EQ(Items.size(), 1);
  EXPECT_EQ(Agent.Stop(), 0);
}

TEST(FindServersWithAgent, ConsoleTakesDiscoveryAddressOption) {
  std::string Output;
  // A known option with --help: the parser accepts it and the program ends at once.
  EXPECT_EQ(RunProgram({VTRCONSOLE_PATH, "-platform", "offscreen", "--discovery-address",
                        "127.0.0.1:9", "--help"},
                       &Output),
            0)
      << Output;
  EXPECT_NE(Output.find("--discovery-address <ADDR>"), std::string::npos) << Output;
  // A bad address ends the program before any window exists.
  EXPECT_EQ(
      RunProgram({VTRCONSOLE_PATH, "-platform", "offscreen", "--discovery-address", "no-address"},
                 &Output),
      2)
      << Output;
  EXPECT_NE(Output.find("Not a valid IPv4 discovery address: no-address"), std::string::npos)
      << Output;
}
