/*
 * Tells a discovery answer from other datagrams by its length and bytes alone.
 */
#include "Common.HttpComm.h"

#include <algorithm>

bool IsDiscoveryAnswer(std::string_view Datagram) {
  return !Datagram.empty() && Datagram.size() <= MaxDiscoveryAnswerSize &&
         std::all_of(Datagram.begin(), Datagram.end(), [](char C) { return C >= ' ' && C <= '~'; });
}
