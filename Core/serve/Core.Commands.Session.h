#pragma once

// Commands of a console's session: its set-up and the settings it changes.

#include "Core.Command.Parts.h"

// Answer: version, nodename and group "settings" (speed, uptime, ping, interval).
void HandleSessionSetup(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer);
// Request: password (left out: kept), speed, uptime, ping, interval.
void HandleSetSettings(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer);
