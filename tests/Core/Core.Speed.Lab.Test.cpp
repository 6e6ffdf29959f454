#include "Core.Speed.h"
#include "NetLab.h"
#include "SpeedServerProcess.h"

#include <gtest/gtest.h>

namespace {
constexpr int64_t MiB = 1048576;
constexpr uint64_t LinkRateBits = 10'000'000;
// Full-size TCP segments with timestamps in Ethernet frames.
constexpr double GoodputPerSecond = LinkRateBits / 8.0 * 1448 / 1514;

struct TSample {
  double Seconds;
  int64_t Count;
};

// Uploads Size bytes through the speed test's client from namespace Client and
// records every progress report with the time since the request started.
std::vector<TSample> Upload(const std::string &Client, const std::string &BaseUrl, int64_t Size,
                            TCurlSpeedTransfer::TUploadCount UploadCount) {
  TNetNsScope In(Client);
  TCurlSpeedTransfer Transfer("", nullptr, UploadCount);
  TNullStream Body;
  Body.SetSize(Size);
  std::vector<TSample> Samples;
  auto Start = std::chrono::steady_clock::now();
  TTransferProgress Progress = [&](int64_t Count) {
    std::chrono::duration<double> Elapsed = std::chrono::steady_clock::now() - Start;
    Samples.push_back({Elapsed.count(), Count});
    return false;
  };
  Transfer.Upload(BuildSpeedUrl(BaseUrl, TSpeedDirection::sdUpload, 1, Size), Body, Progress);
  return Samples;
}

// The most any report got ahead of what the link can have carried by then.
int64_t LargestLead(const std::vector<TSample> &Samples) {
  int64_t Lead = INT64_MIN;
  for (const TSample &Sample : Samples)
    Lead = std::max(Lead, Sample.Count - static_cast<int64_t>(GoodputPerSecond * Sample.Seconds));
  return Lead;
}

TEST(SpeedTestLab, UploadProgressCountsOnlyWhatTheShapedLinkCarried) {
  if (!TNetLab::Available())
    GTEST_SKIP() << "needs root and network namespaces";
  TNetLab Lab;
  TVethLink Link = Lab.Connect(Lab.AddNamespace("spdc"), Lab.AddNamespace("spds"));
  Lab.ShapeTbf(Link.NamespaceA, Link.DeviceA, LinkRateBits);
  TSpeedServerProcess Server(TSpeedServerProcess::TProtocol::Http, Link.AddressB4, Link.NamespaceB);

  std::vector<TSample> Acknowledged =
      Upload(Link.NamespaceA, Server.BaseUrl(), 2 * MiB, TCurlSpeedTransfer::ucAcknowledged);
  ASSERT_FALSE(Acknowledged.empty());
  EXPECT_EQ(Acknowledged.back().Count, 2 * MiB);
  // Allowance: the token bucket's burst and a few segments in flight.
  const int64_t Allowance = 64 * 1024;
  EXPECT_LE(LargestLead(Acknowledged), Allowance);

  // Counting bytes when the socket takes them runs ahead by the send buffer: the
  // fixture shows the fault that the acknowledged count avoids.
  std::vector<TSample> Sent =
      Upload(Link.NamespaceA, Server.BaseUrl(), 2 * MiB, TCurlSpeedTransfer::ucHandedToSocket);
  EXPECT_GT(LargestLead(Sent), 2 * Allowance);
}
} // namespace
