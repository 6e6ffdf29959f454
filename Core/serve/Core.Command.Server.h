#pragma once

// The agent's command server: serves POSTed command documents of logged-in
// consoles ("kovel" and the settings' password) and answers with a command
// document, status 200 whether the command succeeded or not. Requests of
// different consoles run at the same time, each on its connection's thread;
// handlers meet the rest of the agent only through the locks of the parts.

#include "Common.Streaming.h"
#include "Core.Command.Parts.h"
#include "Core.Http.Server.h"

#include <atomic>

class THttpCommandServer : public THttpServer {
public:
  // Keep-alive on; the port, limits and TLS files of Options, on 127.0.0.1 only
  // when Options.LocalOnly. Methods and login methods are set by the creator.
  THttpCommandServer(const TCommandParts &Parts, const TCommandServerOptions &Options);
  ~THttpCommandServer() override;

  // Seconds since start-up; the status command counts the next speed test from it.
  void SetTickCount(int Value) { FTickCount.store(Value); }

protected:
  void DoPost(THttpRequest &Request, THttpResponse &Response) override;
  bool CheckPostLogin(const std::string &UserName, const std::string &Password) override;
  // While no password is set, only consoles on this machine may log in.
  void CheckRemoteAccess(const std::string &RemoteIP) override;
  void ReportLoginFailures(const std::string &RemoteIP, int Count) override;

private:
  void Dispatch(TCommandReader &Reader, TCommandWriter &Writer);

  const TCommandParts FParts;
  std::atomic<int> FTickCount{0};
  TReportGate FRemoteRefusals;
};
