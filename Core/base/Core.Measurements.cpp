/*
 * Parses the addresses to ping and reduces the latency samples of a speed test to one letter
 * grade.
 */
#include "Core.Measurements.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

TUptimeTarget TUptimeTarget::Parse(const std::string &Text) {
  TUptimeTarget Target;
  Target.Text = Text;
  if (inet_pton(AF_INET, Text.c_str(), &Target.Address4) == 1) {
    Target.Family = AF_INET;
    return Target;
  }
  if (inet_pton(AF_INET6, Text.c_str(), &Target.Address6) == 1) {
    Target.Family = AF_INET6;
    return Target;
  }
  throw std::invalid_argument("Uptime target \"" + Text +
                              "\" is neither an IPv4 nor an IPv6 address");
}

const void *TUptimeTarget::Address() const {
  // The pointer leads into this object, so it is valid only as long as the target lives.
  return Family == AF_INET ? static_cast<const void *>(&Address4)
                           : static_cast<const void *>(&Address6);
}

std::string LatencyGrade(double AddedMs) {
  struct TStep {
    double Below;
    const char *Grade;
  };
  static constexpr TStep Steps[] = {{5, "A+"}, {30, "A"}, {60, "B"}, {200, "C"}, {400, "D"}};
  // The bounds ascend and are exclusive, so the first match wins: 4.9 gives A+, 5 gives A and 400
  // falls through to F.
  for (const TStep &Step : Steps)
    if (AddedMs < Step.Below)
      return Step.Grade;
  return "F";
}

int TResponsiveness::LoadedSamples() const {
  return Download.Icmp.Samples + Download.Tcp.Samples + Upload.Icmp.Samples + Upload.Tcp.Samples;
}

namespace {
std::optional<double> LoadedP90(const TLoadedLatency &Direction) {
  if (Direction.Icmp.Samples > 0)
    return Direction.Icmp.P90;
  if (Direction.Tcp.Samples > 0)
    return Direction.Tcp.P90;
  return std::nullopt;
}
} // namespace

std::optional<double> TResponsiveness::WorstLoadedP90() const {
  std::optional<double> Down = LoadedP90(Download), Up = LoadedP90(Upload);
  // Down 45 and up 80 give 80; with one direction sampled, that one counts.
  if (Down && Up)
    return std::max(*Down, *Up);
  return Down ? Down : Up;
}

std::string LatencyGrade(const TResponsiveness &Value) {
  std::optional<double> Loaded = Value.WorstLoadedP90();
  if (!Value.Idle || !Loaded)
    return {};
  // A line quicker under load than idle, say 18 against 20, counts as 0 added and grades A+.
  return LatencyGrade(std::max(0.0, *Loaded - *Value.Idle));
}
