#pragma once

#include <cstdint>
#include <string>

// Turns transfer rates into the short text shown wherever a speed is displayed.
// Stateless; both programs share the one instance Formatter.
class TFormatter {
public:
  // Value in bytes per second; returns the rate in bits per second with a decimal
  // unit, or "" when BlankBelow is not negative and Value <= BlankBelow.
  std::string FormatRate(uint64_t Value, int32_t BlankBelow) const;
  // Bits (per second) with a decimal unit: b, Kbit, Mbit, Gbit or Tbit.
  std::string FormatBits(uint64_t Bits) const;
  // printf format for a number and its unit: two decimals below 10, one below 100,
  // none for whole numbers and everything from 100 up.
  const char *SelectPrecision(double Value) const;
};

// Exists from program start to program end.
extern TFormatter *Formatter;
