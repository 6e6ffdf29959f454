#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The round trips of one target and clock hour as counts per bucket: 1 ms wide up to
// 50 ms, then about 5 % wide, the last bucket open. A percentile read from it is
// within 1 ms or 5 % of the true value; the largest round trip is kept exactly.
class TLatencyHistogram {
public:
  static constexpr uint32_t ExactBelowMs = 50;
  static const int BucketCount;

  // The bucket of a round trip, and the round trips it holds (Low to High, both included).
  static int BucketOf(uint32_t Ms);
  static uint32_t BucketLow(int Bucket);
  static uint32_t BucketHigh(int Bucket);

  void Add(uint32_t Ms);
  void Merge(const TLatencyHistogram &Other);
  // Empty again, keeping the storage.
  void Clear();
  bool Empty() const { return FCount == 0; }
  uint64_t Count() const { return FCount; }
  uint32_t Max() const { return FMax; }
  // Nearest rank: the value below or at which P percent (0 < P <= 100) of the round
  // trips lie, as the middle of its bucket (never above Max; Max itself for the
  // highest rank). 0 when empty.
  uint32_t Percentile(double P) const;
  // Percentile of each of Ranks (ascending) into Out, in one pass over the buckets.
  void Percentiles(std::span<const double> Ranks, std::span<uint32_t> Out) const;

  // Compact form for the database: a format byte, the largest value, then pairs of
  // (distance to the previous used bucket, count) as unsigned LEB128 numbers.
  std::string Encode() const;
  // Throws std::invalid_argument for a blob that is not an encoded histogram.
  static TLatencyHistogram Decode(std::string_view Blob);
  // Adds an encoded histogram (as Merge of its Decode, without the copy); a bad blob
  // throws as Decode does and changes nothing.
  void MergeBlob(std::string_view Blob) { MergeBlob(Blob, *this, nullptr); }
  // The same into Into and, when not null, AlsoInto, decoding the blob once: a period's
  // rows go into their hour and into their target.
  static void MergeBlob(std::string_view Blob, TLatencyHistogram &Into,
                        TLatencyHistogram *AlsoInto);

  bool operator==(const TLatencyHistogram &Other) const = default;

private:
  std::vector<uint64_t> FCounts = std::vector<uint64_t>(BucketCount);
  uint64_t FCount = 0;
  uint32_t FMax = 0;
};
