#pragma once

// The main window's requests to its agents and the decoding of their answers: the session
// when a device connects, the status and targets the table shows, the period summaries,
// the shown device's period data and percentiles, the alert list and the commands of the
// device menu. Each request goes through its device's command queue; what an answer says
// of a device is kept on the device (whose change repaints its row), the rest is told
// with a signal on the GUI thread, from inside the answer's handler.

#include "Common.Alerts.h"
#include "GUI.Main.Latency.h"
#include "GUI.Main.Period.h"
#include "GUI.Main.Where.h"
#include "GUI.TreeData.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using TLatencyItems = std::vector<std::unique_ptr<TLatencyItem>>;

class TAgentPoller : public QObject {
  Q_OBJECT
public:
  // Known tells whether a device is still one of the window's: the answers of a device
  // that is not are dropped.
  explicit TAgentPoller(std::function<bool(const TNodeDevice *)> Known, QObject *Parent = nullptr);

  // Opens the session; the device is ready (SessionReady) or, for an agent of another
  // version, disconnected (VersionMismatch).
  void Connect(TNodeDevice *Device);
  // The speed test's state and the next test, the targets and the data budget.
  void QueryStatus(TNodeDevice *Device);

  // Period summaries: a new round drops the answers of the rounds before.
  void NewInfoRound() { ++FInfoSerial; }
  void QueryPeriodInfo(TNodeDevice *Device, const TPeriodRange &Range);

  // The shown device and period, whose data and percentiles are asked for.
  TNodeDevice *PeriodDevice() const { return FPeriodDevice; }
  const std::optional<TPeriodRange> &PeriodRange() const { return FPeriodRange; }
  // Drops the answers to the period data asked for before.
  void DropPeriodData() { ++FDataSerial; }
  void SetShown(TNodeDevice *Device, const std::optional<TPeriodRange> &Range);
  // Clears the shown device when it is Device (which is about to go).
  void Forget(const TNodeDevice *Device);
  // The shown device's period data and, when it measures it, its latency under load.
  void QueryPeriodData();
  // Drops the answers to the percentiles asked for before and asks the shown device for
  // those of Scope; false, without asking, when there is no shown device or it lacks them.
  bool QueryLatency(const std::string &Scope);

  // The alert list of Device and what its agent's alerts can do; AlertsRead comes after
  // the handler has returned.
  void QueryAlerts(TNodeDevice *Device, std::vector<TNodeDevice *> Targets);
  void RunTest(TNodeDevice *Device);
  void Reset(TNodeDevice *Device);

signals:
  void VersionMismatch(TNodeDevice *Device, const std::string &NodeName, const std::string &Version,
                       const std::string &Own);
  void SessionReady(TNodeDevice *Device);
  // The agent pinned its certificate at this connection.
  void CertificatePinned(TNodeDevice *Device, const std::string &NodeName);
  void TargetsRead(TNodeDevice *Device);
  // The receiver may take the items.
  void PeriodDataRead(TNodeDevice *Device, TPeriodItems *Items);
  void LatencyDataRead(TNodeDevice *Device, TLatencyItems *Items);
  void PercentilesRead(TNodeDevice *Device, const TPercentileData &Data);
  // The shown device's periods with their verdicts (XmlGetOutages).
  void OutagesRead(TNodeDevice *Device, const TOutageData &Data);
  // The shown device's figures of its layers (Resolvers false, XmlGetPathStats) or of its
  // resolvers (XmlGetDnsStats) for the period.
  void PathStatsRead(TNodeDevice *Device, const TPathStats &Stats, bool Resolvers);
  // Device's alert list, for the devices Targets (some may be gone meanwhile).
  void AlertsRead(TNodeDevice *Device, const std::vector<TNodeDevice *> &Targets,
                  const TAlertFeatures &Features, const std::string &Json);
  void TestStarted(TNodeDevice *Device);
  void ResetDone(TNodeDevice *Device);

private:
  using THandler = void (TAgentPoller::*)(TNodeDevice *, TCommandReader &, uint64_t);
  // Posts Command for the period; the answer reaches Handler with the serial.
  void PostPeriodCommand(TNodeDevice *Device, TXMLCommand Command, const TPeriodRange &Range,
                         uint64_t Serial, THandler Handler);
  // Posts a command without values whose answer reaches Handler.
  void Post(TNodeDevice *Device, TXMLCommand Command,
            void (TAgentPoller::*Handler)(TNodeDevice *, TCommandReader &));
  // Gives up silently on the answer of a device that is no longer the window's.
  void CheckKnown(const TNodeDevice *Device) const;
  void CheckShown(const TNodeDevice *Device, uint64_t Serial, uint64_t Current) const;

  void HandleSessionAnswer(TNodeDevice *Device, TCommandReader &Reader);
  void HandleStatusAnswer(TNodeDevice *Device, TCommandReader &Reader);
  void HandleTargetsAnswer(TNodeDevice *Device, TCommandReader &Reader);
  void HandleDataBudgetAnswer(TNodeDevice *Device, TCommandReader &Reader);
  void HandlePeriodInfoAnswer(TNodeDevice *Device, TCommandReader &Reader, uint64_t Serial);
  void HandleLoadedInfoAnswer(TNodeDevice *Device, TCommandReader &Reader, uint64_t Serial);
  void HandlePeriodDataAnswer(TNodeDevice *Device, TCommandReader &Reader, uint64_t Serial);
  void HandleLatencyDataAnswer(TNodeDevice *Device, TCommandReader &Reader, uint64_t Serial);
  void HandleLatencyAnswer(TNodeDevice *Device, TCommandReader &Reader, uint64_t Serial);
  void HandlePathAnswer(TNodeDevice *Device, TCommandReader &Reader);
  void HandleOutagesAnswer(TNodeDevice *Device, TCommandReader &Reader, uint64_t Serial);
  void HandlePathStatsAnswer(TNodeDevice *Device, TCommandReader &Reader, uint64_t Serial);
  void HandleDnsStatsAnswer(TNodeDevice *Device, TCommandReader &Reader, uint64_t Serial);
  // The path's commands of the shown device, after its period data.
  void QueryPathData();

  std::function<bool(const TNodeDevice *)> FKnown;
  TNodeDevice *FPeriodDevice = nullptr;
  std::optional<TPeriodRange> FPeriodRange;
  uint64_t FDataSerial = 0;
  uint64_t FInfoSerial = 0;
  uint64_t FLatencySerial = 0;
};
