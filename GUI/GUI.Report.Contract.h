#pragma once

// What the provider sold for a line: the contracted maximum, normally available and
// minimum speeds of each direction, in Mbit/s, any of them unknown, and the provider's
// name. The console keeps it with the device; the provider report judges the tests
// against it.

#include <optional>
#include <string>

struct TContractSpeeds {
  std::optional<double> Max;    // Mbit/s
  std::optional<double> Normal; // normally available, Mbit/s
  std::optional<double> Min;    // Mbit/s
  bool Empty() const { return !Max && !Normal && !Min; }
  bool operator==(const TContractSpeeds &) const = default;
};

struct TProviderContract {
  std::string Provider;
  TContractSpeeds Down;
  TContractSpeeds Up;
  bool Empty() const { return Provider.empty() && Down.Empty() && Up.Empty(); }
  bool operator==(const TProviderContract &) const = default;
};

// "MAX/NORMAL/MIN" with unknown parts left empty and trailing slashes dropped:
// "250/200/100", "250", "250//100", "" for nothing known.
std::string ContractSpeedsText(const TContractSpeeds &Speeds);
// The form above (also with blanks around the numbers and a decimal point). Throws
// std::invalid_argument naming the fault: a part that is not a number above 0, more than
// three parts, or a normal speed above the maximum or a minimum above the normal (or the
// maximum when no normal speed is known).
TContractSpeeds ParseContractSpeeds(const std::string &Text);
// Checks the order of the three speeds as ParseContractSpeeds does.
void CheckContractSpeeds(const TContractSpeeds &Speeds);
// One speed as the report and the editor show it: "250", "12.5".
std::string ContractSpeedText(double Mbits);
