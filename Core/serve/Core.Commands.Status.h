#pragma once

// Commands on what the agent is doing now: its status, the live state of the
// targets, a speed test on demand, and the reset of every measurement.

#include "Core.Command.Parts.h"

#include <atomic>

// Answer: group "speed" (state and "next", the seconds to the next scheduled test,
// counted from TickCount, the seconds since start-up); the answer's message names
// what keeps the agent from measuring.
void HandleGetStatus(const TCommandParts &Parts, const std::atomic<int> &TickCount,
                     TCommandWriter &Writer);
// Starts a speed test now, when speed tests are on.
void HandleRunTest(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer);
// Deletes every measurement; settings, alerts and the journal stay.
void HandleReset(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer);
// Answer: list "targets" (target, family, answered, ping in ms) as the last cycle
// found them, list "families" (family, state: 0 not yet known, 1 up, 2 down, since).
// Both are empty while uptime monitoring is off.
void HandleGetTargets(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer);
