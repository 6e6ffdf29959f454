#pragma once

// Discovery of agents on the local network: one UDP datagram "Vantor" to the
// broadcast address, and the computer names that answer within about a second.

#include "Common.HttpComm.h"

#include <QStringList>

#include <chrono>
#include <cstdint>
#include <string>

struct TDiscoveryTarget {
  std::string Address = "255.255.255.255";
  uint16_t Port = DefaultProtocolPort;
};

// Where FindServers sends its datagram; vtrconsole's --discovery-address sets it.
extern TDiscoveryTarget DiscoveryTarget;

// "ADDR" or "ADDR:PORT" with an IPv4 address; throws std::invalid_argument.
TDiscoveryTarget ParseDiscoveryAddress(const std::string &Text);

// Sends the discovery text to DiscoveryTarget and appends every new name that
// answers within the listening window to Items (a name already there in any
// letter case is not added again). Socket failures raise std::system_error.
void FindServers(QStringList &Items);
void FindServers(QStringList &Items, const TDiscoveryTarget &Target,
                 std::chrono::milliseconds Window = std::chrono::milliseconds(500));
