/*
 * Lets the table model read a network device through the ITableDevice interface. Each override
 * asks FDevice again and translates the answer into the table's own types, so nothing is cached
 * here. The free functions go the other way, from the model back to its rows, and all of them
 * reach a row through RowAt. The pointers they return are borrowed: the model owns the rows.
 */
#include "GUI.Main.Row.h"

#include "GUI.Main.Period.h"

TRowState TDeviceRow::State() const {
  switch (FDevice->State()) {
  case dsNotConnected:
    return TRowState::NotConnected;
  case dsConnecting:
    return TRowState::Connecting;
  case dsVersionMismatch:
    return TRowState::VersionMismatch;
  case dsReady:
    return TRowState::Ready;
  }
  // Reached only by a state outside the four cases.
  return TRowState::NotConnected;
}

TPeriodValues TDeviceRow::Period() const {
  const TPeriodInfo &Info = FDevice->PeriodInfo();
  TPeriodValues Values;
  Values.Ping = Info.Ping;
  Values.Loss = Info.Loss;
  Values.Jitter = Info.Jitter;
  Values.Downtime = Info.Downtime;
  Values.MaxOut = Info.MaxOut;
  Values.MaxIn = Info.MaxIn;
  Values.MinDay = ToQDate(Info.MinDay);
  Values.MaxDay = ToQDate(Info.MaxDay);
  return Values;
}

TLoadedValues TDeviceRow::Loaded() const {
  TLoadedValues Values;
  // When this is false the table shows a dash in both cells, whatever LoadedInfo holds.
  Values.Measured = FDevice->Supports(XmlGetResponsiveness);
  Values.LoadedP90 = FDevice->LoadedInfo().LoadedP90;
  Values.Grade = FDevice->LoadedInfo().Grade;
  return Values;
}

QDateTime TDeviceRow::LastAnswer() const {
  const auto &At = FDevice->LastAnswer();
  // The invalid QDateTime makes CellToolTip leave out its "as of" line.
  if (!At)
    return {};
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(At->time_since_epoch()).count());
}

std::string TDeviceRow::FailureText() const {
  switch (FDevice->State()) {
  case dsNotConnected:
    return FDevice->LastFailure().empty() ? std::string()
                                          : "Not connected: " + FDevice->LastFailure();
  case dsVersionMismatch:
    return "Version mismatch";
  case dsConnecting:
  case dsReady:
    break;
  }
  return {};
}

std::string CommonName(const std::vector<TDeviceRow *> &Rows) {
  std::string Common;
  for (size_t K = 0; K < Rows.size(); ++K) {
    const TNodeDevice &Device = *Rows[K]->Device();
    const std::string Name = Device.Nick().empty() ? Device.Name() : Device.Nick();
    // Comparing with the previous name is enough, since the earlier ones already matched: "a",
    // "a", "b" stops at K = 2.
    if (K > 0 && Name != Common)
      return {};
    Common = Name;
  }
  return Common;
}

TDeviceRow *RowAt(const TDeviceTableModel &Model, int Index) {
  // The cast is unchecked, so the model must hold nothing but TDeviceRow objects; an Index out of
  // range throws in Device().
  return static_cast<TDeviceRow *>(Model.Device(Index));
}

// Compares addresses and does not dereference Device.
TDeviceRow *RowOfDevice(const TDeviceTableModel &Model, const TNodeDevice *Device) {
  for (int K = 0; K < Model.rowCount(); ++K)
    if (RowAt(Model, K)->Device() == Device)
      return RowAt(Model, K);
  return nullptr;
}

std::vector<TDeviceRow *> RowsInState(const TDeviceTableModel &Model, TDeviceState State) {
  std::vector<TDeviceRow *> Rows;
  for (int K = 0; K < Model.rowCount(); ++K)
    if (RowAt(Model, K)->Device()->State() == State)
      Rows.push_back(RowAt(Model, K));
  return Rows;
}

std::vector<TDeviceRow *> RowsAt(const TDeviceTableModel &Model, const std::vector<int> &Indexes) {
  std::vector<TDeviceRow *> Rows;
  for (int K : Indexes)
    Rows.push_back(RowAt(Model, K));
  return Rows;
}
