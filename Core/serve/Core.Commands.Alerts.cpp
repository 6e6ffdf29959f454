#include "Core.Commands.Alerts.h"

#include "Common.Streaming.h"
#include "Common.Types.h"
#include "Core.AlertHistory.h"
#include "Core.Alerts.h"
#include "General.SQLiteDB.h"

void HandleGetAlerts(const TCommandParts &Parts, TCommandReader &, TCommandWriter &Writer) {
  TLockGuard<TAlertList> Guard(Parts.Alerts);
  Writer.WriteString("json", Parts.Alerts.AsJson());
}

void HandleSetAlerts(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &) {
  const std::string Json = Reader.ReadString("json");
  // The whole list is read once on its own first: replacing the alerts stops at
  // a bad element, and a refused list must leave the current one in place.
  // Values, programs and recipients come from this machine's rules, not from the
  // request.
  CheckAgentAlertList(Json, Parts.AlertBuffers.ActionRules());
  {
    TLockGuard<TAlertList> Guard(Parts.Alerts);
    Parts.Alerts.Replace(Json);
    Parts.Alerts.Save();
  }
  Parts.Alerts.Updated();
}

void HandleTestAlert(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer) {
  TAlertItem Alert;
  ManagedItemFromJson(Alert, Reader.ReadString("json"));
  // A failing action is the test's result, not a failure of the command.
  try {
    CheckAlertActions(Alert, Parts.AlertBuffers.ActionRules());
    Parts.AlertBuffers.ExecuteAlert(Alert, TBaseBufferItemArray(), false);
    Writer.WriteBoolean("success", true);
  } catch (const std::exception &E) {
    Writer.WriteBoolean("success", false);
    Writer.WriteString("message", E.what());
  }
}

void HandleGetAlertFeatures(const TCommandParts &, TCommandReader &, TCommandWriter &Writer) {
  Writer.WriteString("features", TAlertFeatures::All().ToText());
}

void HandleGetAlertHistory(const TCommandParts &Parts, TCommandReader &, TCommandWriter &Writer) {
  const std::vector<TAlertFiring> Firings = ReadAlertFirings(Parts.Database);
  TXMLPushGuard Push(Writer);
  Writer.AddNode("alerts");
  for (const TAlertFiring &Firing : Firings) {
    TXMLPushGuard Item(Writer);
    Writer.AddNode("item");
    Writer.WriteString("guid", Firing.Guid);
    Writer.WriteDateTime("time", Firing.Time);
    Writer.WriteString("actions", Firing.Actions);
  }
}
