/*
 * Turns a rate into short text: FormatRate converts bytes to bits, FormatBits picks the unit, and
 * SelectPrecision the number of decimals.
 */
#include "Common.Formatter.h"

#include "Common.Types.h"

#include <cmath>

namespace {
TFormatter GlobalFormatter;
} // namespace

TFormatter *Formatter = &GlobalFormatter;

std::string TFormatter::FormatRate(uint64_t Value, int32_t BlankBelow) const {
  // The sign is tested before the cast, which would make -1 a huge limit. With 0 only a zero rate
  // is blank.
  if (BlankBelow < 0 || Value > static_cast<uint64_t>(BlankBelow))
    return FormatBits(Value * 8);
  return {};
}

std::string TFormatter::FormatBits(uint64_t Bits) const {
  struct TUnit {
    uint64_t Size;
    const char *Name;
  };
  static constexpr TUnit Units[] = {
      {1000000000000ULL, "Tbit"}, {1000000000ULL, "Gbit"}, {1000000ULL, "Mbit"}, {1000ULL, "Kbit"}};
  // Largest first, so the first match wins: 1500000 gives "1.50 Mbit".
  for (const TUnit &Unit : Units)
    if (Bits >= Unit.Size) {
      double X = static_cast<double>(Bits) / static_cast<double>(Unit.Size);
      return Format(SelectPrecision(X), X, Unit.Name);
    }
  return Format("%llu b", static_cast<unsigned long long>(Bits));
}

const char *TFormatter::SelectPrecision(double Value) const {
  double Whole;
  bool Fractional = std::fabs(std::modf(Value, &Whole)) > 1E-16;
  if (Value < 10 && Fractional)
    return "%.2f %s";
  if (Value < 100 && Fractional)
    return "%.1f %s";
  return "%.0f %s";
}
