#include "Core.Metrics.Server.h"

#include "Core.Types.h"

#include "Common.Types.h"
#include "Core.Config.h"
#include "Core.Http.Server.h"
#include "Core.Metrics.OpenMetrics.h"
#include "Core.Metrics.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace {

bool SamePassword(const std::string &A, const std::string &B) {
  return A.size() == B.size() && CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

} // namespace

// GET /metrics, optionally behind the password (any user name); Prometheus
// scrapes every 10 s or more, so connections are not kept open in between.
class TMetricsHttpServer : public THttpServer {
public:
  explicit TMetricsHttpServer(std::string Password, bool PasswordRequired)
      : FPassword(std::move(Password)) {
    SetKeepAlive(false);
    SetDiscovery(false);
    // As the endpoint always had: an agent started right after one of an older
    // version, whose scrapes' sockets are still in TIME_WAIT, can bind the port.
    SetReusePort(true);
    SetPurpose("metrics");
    SetMethods(hmGet);
    SetLoginMethods(PasswordRequired ? hmGet : 0);
    TLoginAnswer Answer;
    Answer.RefusedStatus = 401;
    Answer.Realm = "Vantor metrics";
    Answer.Body = "Unauthorized\n";
    Answer.ContentType = "text/plain; charset=utf-8";
    SetLoginAnswer(Answer);
  }
  ~TMetricsHttpServer() override { Stop(); }

protected:
  void DoGet(THttpRequest &Request, THttpResponse &Response) override {
    if (Request.Document != "/metrics")
      RaiseHttpError(404, "Not Found");
    const bool OpenMetrics = PrefersOpenMetrics(Request.Accept);
    Response.ContentStream = AgentMetrics().Scrape(OpenMetrics);
    Response.ContentType = OpenMetrics ? OpenMetricsContentType : PrometheusTextContentType;
  }
  bool CheckGetLogin(const std::string &, const std::string &Password) override {
    return SamePassword(Password, FPassword);
  }

private:
  const std::string FPassword;
};

TMetricsServer::TMetricsServer(const TMetricsOptions &Options) {
  const std::string &Listen = Options.Listen;
  std::string Address;
  if (!SplitListenAddress(Listen, Address, FPort))
    throw std::runtime_error("Not a metrics address: " + Listen);
  std::string Password;
  if (!Options.PasswordFile.empty()) {
    Password = ReadProtectedPasswordFile(Options.PasswordFile, "metrics");
    Password.resize(std::min(Password.size(), Password.find_first_of("\r\n"))); // first line
  }
  FServer = std::make_unique<TMetricsHttpServer>(Password, !Options.PasswordFile.empty());
  FServer->SetLimits(Options.Limits);
  FServer->SetBindAddress(Address);
  FServer->SetPort(FPort);
  FServer->SetTls(Options.TlsCert, Options.TlsKey);
  try {
    FServer->Start();
  } catch (const std::runtime_error &E) {
    // "Could not bind HTTP port N: reason"
    const std::string Message = E.what();
    if (Message.rfind("Could not bind", 0) != 0)
      throw;
    throw std::runtime_error(Format("Cannot listen for metrics on %s%s", Listen.c_str(),
                                    Message.substr(Message.find(':')).c_str()));
  }
  FPort = FServer->Port();
}

TMetricsServer::~TMetricsServer() = default;
