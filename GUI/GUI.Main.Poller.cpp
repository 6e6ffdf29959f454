#include "GUI.Main.Poller.h"

#include "GUI.Alerts.List.h"
#include "GUI.Types.h"

namespace {

// Identifies the request an answer belongs to.
struct TDataRequest {
  uint64_t Serial;
};

// A time of day of the command documents as minutes after midnight.
int QuietMinutes(TDateTime Time) {
  const TDateTimeParts Parts = DecodeDateTime(Time);
  return Parts.Hour * 60 + Parts.Minute;
}

} // namespace

TAgentPoller::TAgentPoller(std::function<bool(const TNodeDevice *)> Known, QObject *Parent)
    : QObject(Parent), FKnown(std::move(Known)) {}

void TAgentPoller::CheckKnown(const TNodeDevice *Device) const {
  if (!FKnown(Device))
    Abort();
}

void TAgentPoller::CheckShown(const TNodeDevice *Device, uint64_t Serial, uint64_t Current) const {
  // Only the answer to the last request may fill the charts and the list.
  if (Device != FPeriodDevice || Serial != Current)
    Abort();
}

void TAgentPoller::Post(TNodeDevice *Device, TXMLCommand Command,
                        void (TAgentPoller::*Handler)(TNodeDevice *, TCommandReader &)) {
  Device->PostCommand(Command, {}, TCommandTag::Reference(Device),
                      [this, Handler](TNodeDevice *D, TCommandReader &Reader, const TCommandTag &) {
                        (this->*Handler)(D, Reader);
                      },
                      {});
}

void TAgentPoller::PostPeriodCommand(TNodeDevice *Device, TXMLCommand Command,
                                     const TPeriodRange &Range, uint64_t Serial, THandler Handler) {
  Device->PostCommand(
      Command, {"date-lo", "date-hi"},
      TCommandTag::Object(std::make_unique<TDataRequest>(TDataRequest{Serial})),
      [this, Handler](TNodeDevice *D, TCommandReader &Reader, const TCommandTag &Tag) {
        (this->*Handler)(D, Reader, Tag.As<TDataRequest>()->Serial);
      },
      {TCommandValue::Date(FromQDateTime(Range.DateLo)),
       TCommandValue::Date(FromQDateTime(Range.DateHi))});
}

// --- session and status ----------------------------------------------------------------------

void TAgentPoller::Connect(TNodeDevice *Device) {
  Device->SetState(dsConnecting);
  Post(Device, XmlSessionSetup, &TAgentPoller::HandleSessionAnswer);
}

void TAgentPoller::HandleSessionAnswer(TNodeDevice *Device, TCommandReader &Reader) {
  CheckKnown(Device);
  std::string Version = Reader.ReadString("version");
  std::string NodeName = Reader.ReadString("nodename");
  std::string Own = GetAppVersion();
  if (Version != Own) {
    Device->SetState(dsVersionMismatch);
    Device->Disconnect();
    emit VersionMismatch(Device, NodeName, Version, Own);
    return;
  }
  Device->SetName(NodeName);
  Device->SetState(dsReady);
  {
    TXMLPushGuard Guard(Reader);
    Reader.SelectNode("settings");
    TDeviceSettings &Settings = Device->Settings();
    Settings.SetSpeedEnabled(Reader.ReadBoolean("speed"));
    Settings.SetPingInterval(Reader.ReadInteger("ping"));
    Settings.SetUptimeEnabled(Reader.ReadBoolean("uptime"));
    Settings.SetSpeedInterval(Reader.ReadInteger("interval"));
    Settings.SetPassword(Device->Password());
  }
  emit SessionReady(Device);
  if (Device->Client().TakeNewlyPinned())
    emit CertificatePinned(Device, NodeName);
}

void TAgentPoller::QueryStatus(TNodeDevice *Device) {
  Post(Device, XmlGetStatus, &TAgentPoller::HandleStatusAnswer);
  // An agent of the first release lacks it: its row shows what it always showed.
  if (Device->Supports(XmlGetTargets))
    Post(Device, XmlGetTargets, &TAgentPoller::HandleTargetsAnswer);
  if (Device->Supports(XmlGetDataBudget))
    Post(Device, XmlGetDataBudget, &TAgentPoller::HandleDataBudgetAnswer);
  if (Device->Supports(XmlGetPath))
    Post(Device, XmlGetPath, &TAgentPoller::HandlePathAnswer);
}

void TAgentPoller::HandlePathAnswer(TNodeDevice *Device, TCommandReader &Reader) {
  CheckKnown(Device);
  Device->SetOutageNote(OutageStatusText(ReadPathNow(Reader).Outage));
}

void TAgentPoller::HandleStatusAnswer(TNodeDevice *Device, TCommandReader &Reader) {
  CheckKnown(Device);
  TXMLPushGuard Guard(Reader);
  Reader.SelectNode("speed");
  int State = Reader.ReadInteger("state");
  Device->SetTestState(State == tsUpload ? tsUpload : (State == tsDownload ? tsDownload : tsIdle));
  Device->SetNextTest(Reader.ReadInteger("next"));
}

void TAgentPoller::HandleTargetsAnswer(TNodeDevice *Device, TCommandReader &Reader) {
  CheckKnown(Device);
  std::vector<TTargetReach> Targets;
  TXMLPushGuard Guard(Reader);
  if (Reader.TrySelectNode("targets"))
    for (int Index = 0; Index < Reader.ChildCount(); ++Index) {
      TXMLPushGuard Item(Reader);
      Reader.SelectChild(Index);
      Targets.push_back({Reader.ReadString("target"), Reader.ReadInteger("family"),
                         Reader.ReadBoolean("answered")});
    }
  Device->SetTargets(std::move(Targets));
  emit TargetsRead(Device);
}

void TAgentPoller::HandleDataBudgetAnswer(TNodeDevice *Device, TCommandReader &Reader) {
  CheckKnown(Device);
  // The budget and quiet hours go into the settings, which then have them.
  TDeviceSettings &Settings = Device->Settings();
  Settings.SetDataBudget(Reader.ReadInteger("budget"));
  Settings.SetQuietFrom(QuietMinutes(Reader.ReadTime("quiet-from")));
  Settings.SetQuietTo(QuietMinutes(Reader.ReadTime("quiet-to")));
  Settings.SetHasSchedule(true);
  Device->SetDataUsed(std::stoll(Reader.ReadString("used")));
  Device->SetBudgetNote(Reader.ReadString("note"));
}

// --- period summaries ------------------------------------------------------------------------

void TAgentPoller::QueryPeriodInfo(TNodeDevice *Device, const TPeriodRange &Range) {
  PostPeriodCommand(Device, XmlGetPeriodInfo, Range, FInfoSerial,
                    &TAgentPoller::HandlePeriodInfoAnswer);
  // One request more per device and period: the last test's latency under load.
  if (Device->Supports(XmlGetResponsiveness))
    PostPeriodCommand(Device, XmlGetResponsiveness, Range, FInfoSerial,
                      &TAgentPoller::HandleLoadedInfoAnswer);
}

void TAgentPoller::HandlePeriodInfoAnswer(TNodeDevice *Device, TCommandReader &Reader,
                                          uint64_t Serial) {
  // A summary of an older period choice must not overwrite the current one.
  if (!FKnown(Device) || Serial != FInfoSerial)
    Abort();
  TPeriodInfo Info;
  {
    TXMLPushGuard Guard(Reader);
    if (Reader.TrySelectNode("speed")) {
      Info.MaxOut = static_cast<int64_t>(Reader.ReadFloat("max-out"));
      Info.MaxIn = static_cast<int64_t>(Reader.ReadFloat("max-in"));
    }
  }
  {
    TXMLPushGuard Guard(Reader);
    if (Reader.TrySelectNode("ping")) {
      Info.Ping = Reader.ReadFloat("ping");
      Info.Loss = Reader.ReadFloat("loss");
      Info.Jitter = Reader.ReadFloat("jitter");
      Info.MinDay = Reader.ReadDate("min-day");
      Info.MaxDay = Reader.ReadDate("max-day");
    }
  }
  {
    TXMLPushGuard Guard(Reader);
    if (Reader.TrySelectNode("downtime"))
      Info.Downtime = Reader.ReadInteger("duration");
  }
  Device->PeriodInfo() = Info;
}

void TAgentPoller::HandleLoadedInfoAnswer(TNodeDevice *Device, TCommandReader &Reader,
                                          uint64_t Serial) {
  if (!FKnown(Device) || Serial != FInfoSerial)
    Abort();
  TLatencyItems Items = ReadLatencyItems(Reader);
  TLoadedInfo Info;
  if (!Items.empty()) {
    Info.LoadedP90 = Items.back()->WorstLoadedP90();
    Info.Grade = Items.back()->Grade;
  }
  Device->LoadedInfo() = Info;
}

// --- the shown device ------------------------------------------------------------------------

void TAgentPoller::SetShown(TNodeDevice *Device, const std::optional<TPeriodRange> &Range) {
  FPeriodDevice = Device;
  FPeriodRange = Range;
}

void TAgentPoller::Forget(const TNodeDevice *Device) {
  if (Device == FPeriodDevice)
    FPeriodDevice = nullptr;
}

void TAgentPoller::QueryPeriodData() {
  if (!FPeriodDevice || !FPeriodRange)
    return;
  PostPeriodCommand(FPeriodDevice, XmlGetPeriodData, *FPeriodRange, FDataSerial,
                    &TAgentPoller::HandlePeriodDataAnswer);
  // Comes after the period data, which clears the latency chart.
  if (FPeriodDevice->Supports(XmlGetResponsiveness))
    PostPeriodCommand(FPeriodDevice, XmlGetResponsiveness, *FPeriodRange, FDataSerial,
                      &TAgentPoller::HandleLatencyDataAnswer);
  QueryPathData();
}

void TAgentPoller::QueryPathData() {
  const std::pair<TXMLCommand, THandler> Commands[] = {
      {XmlGetOutages, &TAgentPoller::HandleOutagesAnswer},
      {XmlGetPathStats, &TAgentPoller::HandlePathStatsAnswer},
      {XmlGetDnsStats, &TAgentPoller::HandleDnsStatsAnswer}};
  // An agent without them answers "Unimplemented command" once and is not asked again.
  for (const auto &[Command, Handler] : Commands)
    if (FPeriodDevice->Supports(Command))
      PostPeriodCommand(FPeriodDevice, Command, *FPeriodRange, FDataSerial, Handler);
}

void TAgentPoller::HandleOutagesAnswer(TNodeDevice *Device, TCommandReader &Reader,
                                       uint64_t Serial) {
  CheckShown(Device, Serial, FDataSerial);
  emit OutagesRead(Device, ReadOutageData(Reader));
}

void TAgentPoller::HandlePathStatsAnswer(TNodeDevice *Device, TCommandReader &Reader,
                                         uint64_t Serial) {
  CheckShown(Device, Serial, FDataSerial);
  TPathStats Stats;
  ReadPathStats(Reader, Stats);
  emit PathStatsRead(Device, Stats, false);
}

void TAgentPoller::HandleDnsStatsAnswer(TNodeDevice *Device, TCommandReader &Reader,
                                        uint64_t Serial) {
  CheckShown(Device, Serial, FDataSerial);
  TPathStats Stats;
  ReadDnsStats(Reader, Stats);
  emit PathStatsRead(Device, Stats, true);
}

void TAgentPoller::HandlePeriodDataAnswer(TNodeDevice *Device, TCommandReader &Reader,
                                          uint64_t Serial) {
  CheckShown(Device, Serial, FDataSerial);
  TPeriodItems Items = ReadPeriodItems(Reader);
  emit PeriodDataRead(Device, &Items);
}

void TAgentPoller::HandleLatencyDataAnswer(TNodeDevice *Device, TCommandReader &Reader,
                                           uint64_t Serial) {
  CheckShown(Device, Serial, FDataSerial);
  TLatencyItems Items = ReadLatencyItems(Reader);
  emit LatencyDataRead(Device, &Items);
}

bool TAgentPoller::QueryLatency(const std::string &Scope) {
  ++FLatencySerial; // answers to earlier requests are dropped from now on
  // Only the shown device is asked, and only for the chosen period and scope.
  if (!FPeriodDevice || !FPeriodRange || !FPeriodDevice->Supports(XmlGetLatency))
    return false;
  FPeriodDevice->PostCommand(
      XmlGetLatency, {"date-lo", "date-hi", "scope"},
      TCommandTag::Object(std::make_unique<TDataRequest>(TDataRequest{FLatencySerial})),
      [this](TNodeDevice *D, TCommandReader &Reader, const TCommandTag &Tag) {
        HandleLatencyAnswer(D, Reader, Tag.As<TDataRequest>()->Serial);
      },
      {TCommandValue::Date(FromQDateTime(FPeriodRange->DateLo)),
       TCommandValue::Date(FromQDateTime(FPeriodRange->DateHi)), TCommandValue(Scope)});
  return true;
}

void TAgentPoller::HandleLatencyAnswer(TNodeDevice *Device, TCommandReader &Reader,
                                       uint64_t Serial) {
  CheckShown(Device, Serial, FLatencySerial);
  TPercentileData Data = ReadPercentileData(Reader);
  emit PercentilesRead(Device, Data);
}

// --- the device menu's commands --------------------------------------------------------------

void TAgentPoller::QueryAlerts(TNodeDevice *Device, std::vector<TNodeDevice *> Targets) {
  // Asked first on the same connection, so the answer (or the agent's not knowing
  // the command, which leaves the features empty) is in before the list arrives.
  auto Features = std::make_shared<TAlertFeatures>();
  if (Device->Supports(XmlGetAlertFeatures))
    Device->PostCommand(XmlGetAlertFeatures, {}, TCommandTag(),
                        [Features](TNodeDevice *, TCommandReader &Reader, const TCommandTag &) {
                          *Features = TAlertFeatures::FromText(Reader.ReadString("features"));
                        },
                        {});
  // The tag keeps the selection: the list goes to these devices on OK.
  Device->PostCommand(
      XmlGetAlerts, {},
      TCommandTag::Object(std::make_unique<std::vector<TNodeDevice *>>(std::move(Targets))),
      [this, Features](TNodeDevice *D, TCommandReader &Reader, const TCommandTag &Tag) {
        CheckKnown(D);
        // The dialog opens after the handler has returned: the device's worker waits
        // for its handler, so a device removed while the dialog is open would
        // otherwise be destroyed from inside its own handler.
        auto Selection = *Tag.As<std::vector<TNodeDevice *>>();
        std::string Json = Reader.ReadString("json");
        // A list the console cannot read is a bad answer: it fails the exchange here,
        // which marks the device not connected with the reason.
        CheckAlertList(Json);
        QMetaObject::invokeMethod(
            this,
            [this, D, Selection, Features, Json = std::move(Json)] {
              if (FKnown(D))
                emit AlertsRead(D, Selection, *Features, Json);
            },
            Qt::QueuedConnection);
      },
      {});
}

void TAgentPoller::RunTest(TNodeDevice *Device) {
  Device->PostCommand(
      XmlRunTest, {}, TCommandTag::Reference(Device),
      [this](TNodeDevice *D, TCommandReader &, const TCommandTag &) { emit TestStarted(D); }, {});
}

void TAgentPoller::Reset(TNodeDevice *Device) {
  Device->PostCommand(
      XmlReset, {}, TCommandTag::Reference(Device),
      [this](TNodeDevice *D, TCommandReader &, const TCommandTag &) { emit ResetDone(D); }, {});
}
