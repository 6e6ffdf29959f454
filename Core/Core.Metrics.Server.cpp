#include "Core.Metrics.Server.h"

#include "Core.Types.h"

#include "Common.Types.h"
#include "Core.Config.h"
#include "Core.Http.Server.h"
#include "Core.Metrics.h"

#include <algorithm>
#include <httplib.h>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace {

// A scrape every few seconds needs no more; a slow scraper never holds up the agent.
constexpr size_t ScrapeThreads = 2;

bool SamePassword(const std::string &A, const std::string &B) {
  return A.size() == B.size() && CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

} // namespace

TMetricsServer::TMetricsServer(const std::string &Listen, const std::string &PasswordFile)
    : FServer(std::make_unique<httplib::Server>()) {
  std::string Address;
  if (!SplitListenAddress(Listen, Address, FPort))
    throw std::runtime_error("Not a metrics address: " + Listen);
  if (!PasswordFile.empty()) {
    FPassword = ReadProtectedPasswordFile(PasswordFile, "metrics");
    FPassword.resize(std::min(FPassword.size(), FPassword.find_first_of("\r\n"))); // first line
    FPasswordRequired = true;
  }
  FServer->new_task_queue = [] { return new httplib::ThreadPool(ScrapeThreads); };
  // Prometheus scrapes every 10 s or more: a connection kept open in between would
  // only cost a thread waking up to see whether it is still idle.
  FServer->set_keep_alive_max_count(1);
  FServer->Get("/metrics", [this](const httplib::Request &Req, httplib::Response &Res) {
    if (FPasswordRequired) {
      const std::string Header = Req.get_header_value("Authorization");
      std::string User, Password;
      const bool Basic = Header.size() > 6 && strncasecmp(Header.c_str(), "Basic ", 6) == 0;
      if (!Basic || !DecodeBasicCredentials(Header.substr(6), User, Password) ||
          !SamePassword(Password, FPassword)) {
        Res.status = 401;
        Res.set_header("WWW-Authenticate", "Basic realm=\"Vantor metrics\"");
        Res.set_content("Unauthorized\n", "text/plain; charset=utf-8");
        return;
      }
    }
    Res.set_content(AgentMetrics().Scrape(), "text/plain; version=0.0.4; charset=utf-8");
  });
  if (!FServer->bind_to_port(Address, FPort))
    throw std::runtime_error(
        Format("Cannot listen for metrics on %s: %s", Listen.c_str(), std::strerror(errno)));
  FThread = std::thread([this] { FServer->listen_after_bind(); });
}

TMetricsServer::~TMetricsServer() {
  FServer->stop();
  if (FThread.joinable())
    FThread.join();
}
