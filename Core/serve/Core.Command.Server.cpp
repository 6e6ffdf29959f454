/*
 * Answers the console's commands, each sent as a document in the body of an HTTP POST. DoPost
 * loads the document, Dispatch picks the handler by command, and the handler works on the agent's
 * parts and fills the answer. An error in a handler becomes an answer marked as failed, not an
 * HTTP error. The login hooks beside it decide who gets in: they check name and password and turn
 * away remote clients while no password is set.
 */
#include "Core.Command.Server.h"

#include "Common.HttpComm.h"
#include "Core.Commands.Alerts.h"
#include "Core.Commands.Budget.h"
#include "Core.Commands.Path.h"
#include "Core.Commands.PathStats.h"
#include "Core.Commands.Dns.h"
#include "Core.Commands.Period.h"
#include "Core.Commands.Session.h"
#include "Core.Commands.Status.h"
#include "Core.Config.h"
#include "Core.Logger.h"
#include "Core.Settings.h"

TCommandServerOptions TCommandServerOptions::FromConfig(const TAgentConfig &Config) {
  TCommandServerOptions Options;
  Options.Port = Config.Port;
  Options.LocalOnly = Config.LocalOnly;
  Options.Limits = TServerLimits::FromConfig(Config);
  Options.TlsCert = Config.TlsCert;
  Options.TlsKey = Config.TlsKey;
  return Options;
}

THttpCommandServer::THttpCommandServer(const TCommandParts &Parts,
                                       const TCommandServerOptions &Options)
    : FParts(Parts) {
  // The options are only passed on to the server here; none of these calls depends on FParts.
  SetKeepAlive(true);
  SetLocalOnly(Options.LocalOnly);
  SetPort(Options.Port);
  SetLimits(Options.Limits);
  SetTls(Options.TlsCert, Options.TlsKey);
}

THttpCommandServer::~THttpCommandServer() {
  // Stopped here, while the members that DoPost and the login hooks use still exist.
  Stop();
}

// Both must match; with a wrong user name the password is not looked at.
bool THttpCommandServer::CheckPostLogin(const std::string &UserName, const std::string &Password) {
  // CheckPassword takes the Settings lock itself.
  return UserName == LoginUserName && FParts.Settings.CheckPassword(Password);
}

void THttpCommandServer::CheckRemoteAccess(const std::string &RemoteIP) {
  // Loopback clients pass even without a password; clients from elsewhere pass only once one is
  // set.
  if (IsLoopbackAddress(RemoteIP) || FParts.Settings.HasPassword())
    return;
  int Held = 0;
  // Limits how often the warning is logged for an address, so that repeated tries do not fill the
  // log. The refusal below follows whether or not a line was written.
  if (FRemoteRefusals.Pass(RemoteIP, Limits().RemoteRefusalLogInterval, Held))
    Logger->LogWarning("Set a console password: remote logins are refused until one is set "
                       "(login from %s)",
                       RemoteIP.c_str());
  RaiseHttpError(403, "Forbidden");
}

void THttpCommandServer::ReportLoginFailures(const std::string &RemoteIP, int Count) {
  Logger->LogWarning("Failed login from %s (%d since the last report)", RemoteIP.c_str(), Count);
}

void THttpCommandServer::DoPost(THttpRequest &Request, THttpResponse &Response) {
  TCommandReader Reader(Request.PostStream);
  TCommandWriter Writer(Response.ContentStream);
  // A body that is not a command document leaves here: the server answers 500.
  Reader.Load();
  // From here on the command is known, so an exception becomes a failed answer with its text as
  // the message, which the console can show.
  try {
    Dispatch(Reader, Writer);
    Writer.SetSuccess(true);
  } catch (const std::exception &E) {
    Writer.SetSuccess(false);
    Writer.SetMessage(E.what());
  }
  // Set after both outcomes, so a failed answer names its command too. Save comes last because
  // success, message and command belong to the document it writes.
  Writer.SetCommand(Reader.Command());
  Writer.Save();
}

// A new command needs its case here. There is no default branch: a value without a case ends at
// the exception below.
void THttpCommandServer::Dispatch(TCommandReader &Reader, TCommandWriter &Writer) {
  // Each handler starts reading at the document's root.
  Reader.GoToRoot();
  const TCommandParts &Parts = FParts;
  switch (Reader.Command()) {
  case XmlSessionSetup:
    return HandleSessionSetup(Parts, Reader, Writer);
  case XmlSetSettings:
    return HandleSetSettings(Parts, Reader, Writer);
  case XmlGetPeriodInfo:
    return HandleGetPeriodInfo(Parts, Reader, Writer);
  case XmlGetPeriodData:
    return HandleGetPeriodData(Parts, Reader, Writer);
  case XmlGetAlerts:
    return HandleGetAlerts(Parts, Reader, Writer);
  case XmlSetAlerts:
    return HandleSetAlerts(Parts, Reader, Writer);
  case XmlTestAlert:
    return HandleTestAlert(Parts, Reader, Writer);
  case XmlGetAlertFeatures:
    return HandleGetAlertFeatures(Parts, Reader, Writer);
  case XmlGetAlertHistory:
    return HandleGetAlertHistory(Parts, Reader, Writer);
  case XmlGetStatus:
    // The only handler that is given the tick count, and the only one without the Reader: it takes
    // nothing from the request.
    return HandleGetStatus(Parts, FTickCount, Writer);
  case XmlRunTest:
    return HandleRunTest(Parts, Reader, Writer);
  case XmlReset:
    return HandleReset(Parts, Reader, Writer);
  case XmlGetLatency:
    return HandleGetLatency(Parts, Reader, Writer);
  case XmlGetFamilyDowntime:
    return HandleGetFamilyDowntime(Parts, Reader, Writer);
  case XmlGetTargets:
    return HandleGetTargets(Parts, Reader, Writer);
  case XmlGetResponsiveness:
    return HandleGetResponsiveness(Parts, Reader, Writer);
  case XmlGetDataBudget:
    return HandleGetDataBudget(Parts, Reader, Writer);
  case XmlSetDataBudget:
    return HandleSetDataBudget(Parts, Reader, Writer);
  case XmlGetPingSchedule:
    return HandleGetPingSchedule(Parts, Reader, Writer);
  case XmlGetPath:
    return HandleGetPath(Parts, Reader, Writer);
  case XmlGetOutages:
    return HandleGetOutages(Parts, Reader, Writer);
  case XmlGetPathStats:
    return HandleGetPathStats(Parts, Reader, Writer);
  case XmlGetDnsStats:
    return HandleGetDnsStats(Parts, Reader, Writer);
  case XmlInvalidCommand:
    break;
  }
  // Caught in DoPost, so the console gets a failed answer with this text.
  throw EHttpException("Unimplemented command");
}
