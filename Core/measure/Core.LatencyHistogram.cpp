#include "Core.LatencyHistogram.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <stdexcept>

namespace {

constexpr uint8_t FormatVersion = 1;
// Buckets past the exact range grow by this factor; their middle is then within
// half of it (2.5 %) of any value they hold.
constexpr double GrowthFactor = 1.05;
// Where the buckets stop growing: far above any echo time-out; larger values share the last.
constexpr uint32_t LastBucketFromMs = 60000;
// Above the number of buckets the bounds below make (about 200).
constexpr size_t MaxBuckets = 256;
// Round trips below this are looked up in a table: one load per echo.
constexpr uint32_t TableLimitMs = 2048;

// The lowest value of each bucket.
std::vector<uint32_t> MakeLows() {
  std::vector<uint32_t> Lows;
  for (uint32_t Ms = 0; Ms < TLatencyHistogram::ExactBelowMs; ++Ms)
    Lows.push_back(Ms);
  uint32_t Low = TLatencyHistogram::ExactBelowMs;
  while (Low < LastBucketFromMs) {
    Lows.push_back(Low);
    Low = std::max(Low + 1, static_cast<uint32_t>(std::floor(Low * GrowthFactor)));
  }
  Lows.push_back(LastBucketFromMs);
  if (Lows.size() > MaxBuckets)
    throw std::logic_error("Latency histogram: more buckets than a blob may list");
  return Lows;
}

const std::vector<uint32_t> &Lows() {
  static const std::vector<uint32_t> Table = MakeLows();
  return Table;
}

int SearchBucket(uint32_t Ms) {
  const auto &Table = Lows();
  return static_cast<int>(std::upper_bound(Table.begin(), Table.end(), Ms) - Table.begin()) - 1;
}

const std::vector<uint16_t> &SmallBuckets() {
  static const std::vector<uint16_t> Table = [] {
    std::vector<uint16_t> Result(TableLimitMs);
    for (uint32_t Ms = 0; Ms < TableLimitMs; ++Ms)
      Result[Ms] = static_cast<uint16_t>(SearchBucket(Ms));
    return Result;
  }();
  return Table;
}

void PutNumber(std::string &Out, uint64_t Value) {
  while (Value >= 0x80) {
    Out.push_back(static_cast<char>((Value & 0x7F) | 0x80));
    Value >>= 7;
  }
  Out.push_back(static_cast<char>(Value));
}

uint64_t GetLongNumber(std::string_view In, size_t &Position) {
  uint64_t Value = 0;
  for (int Shift = 0; Shift < 64; Shift += 7) {
    if (Position >= In.size())
      throw std::invalid_argument("Latency histogram ends inside a number");
    const auto Byte = static_cast<uint8_t>(In[Position++]);
    Value |= static_cast<uint64_t>(Byte & 0x7F) << Shift;
    if (!(Byte & 0x80))
      return Value;
  }
  throw std::invalid_argument("Latency histogram holds an overlong number");
}

// Most numbers of a blob (bucket steps, counts of an hour) fit in one byte.
inline uint64_t GetNumber(std::string_view In, size_t &Position) {
  if (Position < In.size() && !(static_cast<uint8_t>(In[Position]) & 0x80))
    return static_cast<uint8_t>(In[Position++]);
  return GetLongNumber(In, Position);
}

} // namespace

const int TLatencyHistogram::BucketCount = static_cast<int>(Lows().size());

int TLatencyHistogram::BucketOf(uint32_t Ms) {
  return Ms < TableLimitMs ? SmallBuckets()[Ms] : SearchBucket(Ms);
}

uint32_t TLatencyHistogram::BucketLow(int Bucket) {
  return Lows().at(static_cast<size_t>(Bucket));
}

uint32_t TLatencyHistogram::BucketHigh(int Bucket) {
  return Bucket + 1 < BucketCount ? Lows()[static_cast<size_t>(Bucket) + 1] - 1 : UINT32_MAX;
}

void TLatencyHistogram::Add(uint32_t Ms) {
  ++FCounts[static_cast<size_t>(BucketOf(Ms))];
  ++FCount;
  FMax = std::max(FMax, Ms);
}

void TLatencyHistogram::Merge(const TLatencyHistogram &Other) {
  for (size_t Bucket = 0; Bucket < FCounts.size(); ++Bucket)
    FCounts[Bucket] += Other.FCounts[Bucket];
  FCount += Other.FCount;
  FMax = std::max(FMax, Other.FMax);
}

void TLatencyHistogram::Clear() {
  std::fill(FCounts.begin(), FCounts.end(), 0);
  FCount = 0;
  FMax = 0;
}

uint32_t TLatencyHistogram::Percentile(double P) const {
  uint32_t Value = 0;
  Percentiles(std::span<const double>(&P, 1), std::span<uint32_t>(&Value, 1));
  return Value;
}

void TLatencyHistogram::Percentiles(std::span<const double> Ranks, std::span<uint32_t> Out) const {
  assert(Ranks.size() == Out.size() && std::is_sorted(Ranks.begin(), Ranks.end()));
  size_t Bucket = 0;
  uint64_t Below = 0; // round trips in the buckets before Bucket
  for (size_t Next = 0; Next < Ranks.size(); ++Next) {
    const auto Rank =
        std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(Ranks[Next] / 100.0 * FCount)));
    if (FCount == 0 || Rank >= FCount) {
      // The highest rank is the largest round trip itself.
      Out[Next] = FMax;
      continue;
    }
    while (Below + FCounts[Bucket] < Rank)
      Below += FCounts[Bucket++];
    const int Index = static_cast<int>(Bucket);
    const uint64_t Low = BucketLow(Index);
    const uint64_t High = std::min<uint64_t>(BucketHigh(Index), FMax);
    Out[Next] = static_cast<uint32_t>(std::min<uint64_t>((Low + std::max(Low, High)) / 2, FMax));
  }
}

std::string TLatencyHistogram::Encode() const {
  std::string Out;
  Out.push_back(static_cast<char>(FormatVersion));
  PutNumber(Out, FMax);
  size_t Previous = 0;
  for (size_t Bucket = 0; Bucket < FCounts.size(); ++Bucket) {
    if (FCounts[Bucket] == 0)
      continue;
    PutNumber(Out, Bucket - Previous);
    PutNumber(Out, FCounts[Bucket]);
    Previous = Bucket;
  }
  return Out;
}

TLatencyHistogram TLatencyHistogram::Decode(std::string_view Blob) {
  TLatencyHistogram Result;
  Result.MergeBlob(Blob);
  return Result;
}

void TLatencyHistogram::MergeBlob(std::string_view Blob, TLatencyHistogram &Into,
                                  TLatencyHistogram *AlsoInto) {
  if (Blob.empty() || static_cast<uint8_t>(Blob[0]) != FormatVersion)
    throw std::invalid_argument("Latency histogram of an unknown format");
  size_t Position = 1;
  const uint64_t Max = GetNumber(Blob, Position);
  if (Max > UINT32_MAX)
    throw std::invalid_argument("Latency histogram with a largest value out of range");
  // Checked whole before anything is added, so that a bad blob changes nothing. The
  // buckets rise strictly, so a valid blob lists at most BucketCount of them.
  struct TEntry {
    uint16_t Index;
    uint64_t Count;
  } Buckets[MaxBuckets]; // left uninitialised: only the Used first are read
  size_t Used = 0;
  uint64_t Bucket = 0;
  while (Position < Blob.size()) {
    const uint64_t Step = GetNumber(Blob, Position);
    Bucket += Step;
    if ((Used > 0 && Step == 0) || Bucket >= static_cast<uint64_t>(BucketCount))
      throw std::invalid_argument("Latency histogram with a bucket out of range");
    Buckets[Used++] = {static_cast<uint16_t>(Bucket), GetNumber(Blob, Position)};
  }
  for (TLatencyHistogram *Target : {&Into, AlsoInto}) {
    if (!Target)
      continue;
    for (const auto &[Index, Count] : std::span(Buckets, Used)) {
      Target->FCounts[Index] += Count;
      Target->FCount += Count;
    }
    Target->FMax = std::max(Target->FMax, static_cast<uint32_t>(Max));
  }
}
