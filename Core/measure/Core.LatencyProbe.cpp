/*
 * Samples round trips on the idle line and under load, so that the two can be compared.
 * MeasureIdle also picks the session that EchoLoop later uses on its own thread, between
 * TransferStarted and TransferEnded; SampleConnection adds the kernel's estimates on the caller's
 * thread. Result summarises both kinds of sample.
 */
#include "Core.LatencyProbe.h"

#include "Core.Measurements.h"
#include "IPUtil.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

namespace {
// Monotonic, so setting the system clock neither stretches nor cuts a window.
int64_t SteadyMs() {
  timespec Now{};
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return static_cast<int64_t>(Now.tv_sec) * 1000 + Now.tv_nsec / 1000000;
}

std::unique_ptr<TEchoSession> OpenSession(const TUptimeTarget &Target) {
  return std::make_unique<TEchoSession>(Target.Family, Target.Address());
}

// The connection's smoothed round trip in ms, 0 when unknown. A download's sender is
// the far end; this side's estimate of it is the receive round trip.
double ConnectionRoundTrip(int Socket, bool Upload) {
  tcp_info Info{};
  socklen_t Length = sizeof Info;
  if (Socket < 0 || getsockopt(Socket, IPPROTO_TCP, TCP_INFO, &Info, &Length) != 0)
    return 0;
  // Falls back to the sender's estimate while the kernel has no receive round trip. Both are in
  // microseconds: 23500 becomes 23.5 ms.
  uint32_t Microseconds = Upload || Info.tcpi_rcv_rtt == 0 ? Info.tcpi_rtt : Info.tcpi_rcv_rtt;
  return Microseconds / 1000.0;
}
} // namespace

TLatencyProbe::TLatencyProbe(TLatencyProbeOptions Options) : FOptions(std::move(Options)) {}

TLatencyProbe::~TLatencyProbe() {
  // Destroying a thread that is still joinable would terminate the program.
  TransferEnded();
}

void TLatencyProbe::MeasureIdle(TEvent &Abort) {
  // The echo thread uses FLoadedSession and FEchoes, so it must be joined before they are reset.
  TransferEnded();
  FLoadedSession.reset();
  FIdle.clear();
  for (int I = 0; I < 2; ++I) {
    FEchoes[I].clear();
    FConnection[I].clear();
  }
  std::vector<std::unique_ptr<TEchoSession>> Sessions;
  std::vector<pollfd> Polls;
  for (const std::string &Text : FOptions.Targets) {
    Sessions.push_back(OpenSession(TUptimeTarget::Parse(Text)));
    // poll skips negative descriptors, so an invalid session keeps its place and Polls and
    // Sessions share indexes.
    Polls.push_back({Sessions.back()->Valid() ? Sessions.back()->Handle() : -1, POLLIN, 0});
  }
  size_t First = Sessions.size();
  const int64_t End = SteadyMs() + FOptions.IdleWindowMs;
  // Ticks advance from the planned time, so delays do not add up; the defaults give about 20
  // rounds (2000 / 100).
  for (int64_t Tick = SteadyMs(); Tick < End; Tick += FOptions.IntervalMs) {
    for (auto &Session : Sessions)
      Session->Send();
    for (int64_t Left; (Left = std::min(Tick + FOptions.IntervalMs, End) - SteadyMs()) > 0;) {
      // Leaves before a session is chosen, so later transfers send no echoes.
      if (Abort.WaitFor(std::chrono::milliseconds(0)) == TWaitResult::wrSignaled)
        return;
      if (::poll(Polls.data(), Polls.size(), static_cast<int>(Left)) <= 0)
        continue;
      for (size_t I = 0; I < Sessions.size(); ++I) {
        double RoundTrip;
        if (Polls[I].revents && Sessions[I]->Receive(0, RoundTrip)) {
          FIdle.push_back(RoundTrip);
          // Picks the earliest in the list, not the quickest: if target 2 answers and then target
          // 0, First ends at 0.
          First = std::min(First, I);
        }
      }
    }
  }
  if (First < Sessions.size())
    FLoadedSession = std::move(Sessions[First]);
}

void TLatencyProbe::TransferStarted(bool Upload) {
  TransferEnded();
  FUpload = Upload;
  // Zero lets the first progress report take a sample at once.
  FNextConnectionSample = 0;
  FConnection[Upload].clear();
  {
    std::lock_guard Lock(FLock);
    FEchoes[Upload].clear();
  }
  if (!FLoadedSession)
    return;
  // TransferEnded left the flag set; it must be cleared before the thread starts, or the loop
  // would end immediately.
  FStopEchoes.store(false);
  FEchoThread = std::thread([this, Samples = &FEchoes[Upload]] { EchoLoop(Samples); });
}

void TLatencyProbe::EchoLoop(std::vector<double> *Samples) {
  for (int64_t Tick = SteadyMs(); !FStopEchoes.load(); Tick += FOptions.IntervalMs) {
    FLoadedSession->Send();
    double RoundTrip;
    // Waits are cut to 20 ms so that a stop is noticed soon and the join does not last a whole
    // interval.
    for (int64_t Left; (Left = Tick + FOptions.IntervalMs - SteadyMs()) > 0 && !FStopEchoes.load();)
      if (FLoadedSession->Receive(std::min<int64_t>(Left, 20), RoundTrip)) {
        std::lock_guard Lock(FLock);
        Samples->push_back(RoundTrip);
      }
  }
}

void TLatencyProbe::SampleConnection(int Socket, int64_t NowMs) {
  if (NowMs < FNextConnectionSample)
    return;
  FNextConnectionSample = NowMs + FOptions.IntervalMs;
  if (double RoundTrip = ConnectionRoundTrip(Socket, FUpload); RoundTrip > 0)
    FConnection[FUpload].push_back(RoundTrip);
}

void TLatencyProbe::TransferEnded() {
  FStopEchoes.store(true);
  if (FEchoThread.joinable())
    FEchoThread.join();
}

TResponsiveness TLatencyProbe::Result() const {
  std::lock_guard Lock(FLock);
  TResponsiveness Result;
  if (!FIdle.empty())
    Result.Idle = Percentile(FIdle, 0.5);
  Result.Download = {Spread(FEchoes[0]), Spread(FConnection[0])};
  Result.Upload = {Spread(FEchoes[1]), Spread(FConnection[1])};
  // Copies, because the samples of both directions are pooled for a single Rpm while the members
  // stay separate.
  std::vector<double> Echoes = FEchoes[0], Connection = FConnection[0];
  Echoes.insert(Echoes.end(), FEchoes[1].begin(), FEchoes[1].end());
  Connection.insert(Connection.end(), FConnection[1].begin(), FConnection[1].end());
  Result.Rpm = ResponsivenessRpm(Echoes, Connection);
  return Result;
}
