#pragma once

#include "ConsoleData.h"
#include "TestSupport.h"

#include <string>

// The rows the console's tests against a real agent put into its database: November
// 2026 with two speed tests, three ping hours, two downtimes and two tests under load.
// The agent's summary of the month: upload 10 Mbit, download 15 Mbit, ping (20 + 30 +
// 30) / 3 ms, jitter (5 + 10 + 0) / 3 ms, loss (0 + 0 + 0.5) / 3, downtime one hour.
inline const char *const NovemberRows = R"(
INSERT INTO SPEED VALUES ('2026-11-10 10:00:00', 1000000, 500000, 1250000, 625000);
INSERT INTO SPEED VALUES ('2026-11-11 10:00:00', 2000000, 1500000, 2500000, 1875000);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-10', 9, 10, 3600, 180, 900, 0);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-12', 9, 20, 6000, 200, 2000, 0);
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  VALUES ('2026-11-12', 10, 20, 3000, 100, 0, 100);
INSERT INTO DOWNTIME VALUES ('2026-11-11', '08:00:00', 600);
INSERT INTO DOWNTIME VALUES ('2026-11-12', '14:30:00', 3000);
INSERT INTO RESPONSIVENESS (TIMESTAMP, IDLE_PING, DOWN_P50, DOWN_P90, UP_P50, UP_P90, RPM, SAMPLES)
  VALUES ('2026-11-10 10:00:00', 12, 60, 80, 100, 150, 480, 40);
INSERT INTO RESPONSIVENESS (TIMESTAMP, IDLE_PING, DOWN_P50, DOWN_P90, UP_TCP_P50, UP_TCP_P90, RPM,
  SAMPLES) VALUES ('2026-11-11 10:00:00', 14, 200, 310.4, 380, 420.2, 180, 38);
)";

// A running agent whose database holds NovemberRows and has speed tests switched off; the
// caller deletes it. It starts once to create the database, then again with the rows.
inline TAgentProcess *StartNovemberAgent() {
  auto *Agent = new TAgentProcess;
  Agent->Start();
  Agent->Stop();
  FillAgentDatabase(*Agent, std::string(NovemberRows) + SpeedTestOffSql);
  Agent->Start();
  return Agent;
}
