/*
 * Serves the agent's metrics over HTTP or HTTPS from a thread of its own. The constructor does
 * everything that can fail in order: it builds the plain or TLS server, splits the listen address,
 * reads the password, registers the handler and binds the port; only then does the thread start
 * accepting. Each request is checked against FPassword if one is configured and then answered with
 * a fresh scrape. FPassword and FPasswordRequired are set before the thread starts and not changed
 * afterwards, so the handler reads them without a lock.
 */
#include "Core.Metrics.Server.h"

#include "Core.Types.h"

#include "Common.Types.h"
#include "Core.Config.h"
#include "Core.Http.Server.h"
#include "Core.Metrics.OpenMetrics.h"
#include "Core.Metrics.h"

#include <algorithm>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace {

// A scrape every few seconds needs no more; a slow scraper never holds up the agent.
constexpr size_t ScrapeThreads = 2;

// CRYPTO_memcmp takes the same time wherever the first difference lies, but it needs equal
// lengths, so the sizes are compared first.
bool SamePassword(const std::string &A, const std::string &B) {
  return A.size() == B.size() && CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

// As on the command port: TLS 1.2 or later, the certificate with its chain.
std::unique_ptr<httplib::Server> MakeServer(const TMetricsOptions &Options) {
  if (Options.TlsCert.empty())
    return std::make_unique<httplib::Server>();
  std::string Failure;
  // The callback runs inside the SSLServer constructor, so capturing the local Failure by
  // reference is enough. Returning false leaves the server invalid, and the is_valid check below
  // turns the saved text into an exception.
  auto Server = std::make_unique<httplib::SSLServer>([&](SSL_CTX &Context) {
    SSL_CTX_set_min_proto_version(&Context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(&Context, Options.TlsCert.c_str()) != 1) {
      Failure = Format("Cannot use the TLS certificate %s for metrics: %s", Options.TlsCert.c_str(),
                       OpenSslError().c_str());
      return false;
    }
    if (SSL_CTX_use_PrivateKey_file(&Context, Options.TlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&Context) != 1) {
      Failure = Format("Cannot use the TLS key %s for metrics: %s", Options.TlsKey.c_str(),
                       OpenSslError().c_str());
      return false;
    }
    return true;
  });
  if (!Server->is_valid())
    throw std::runtime_error(
        Failure.empty() ? "Cannot create the TLS context for metrics: " + OpenSslError() : Failure);
  return Server;
}

} // namespace

TMetricsServer::TMetricsServer(const TMetricsOptions &Options) : FServer(MakeServer(Options)) {
  const std::string &Listen = Options.Listen;
  std::string Address;
  if (!SplitListenAddress(Listen, Address, FPort))
    throw std::runtime_error("Not a metrics address: " + Listen);
  if (!Options.PasswordFile.empty()) {
    FPassword = ReadProtectedPasswordFile(Options.PasswordFile, "metrics");
    // Without a line break find_first_of gives npos and the minimum keeps the whole text;
    // "secret\r\n" has 8 characters and is cut to 6.
    FPassword.resize(std::min(FPassword.size(), FPassword.find_first_of("\r\n"))); // first line
    FPasswordRequired = true;
  }
  // The server takes ownership of the pool returned here.
  FServer->new_task_queue = [] { return new httplib::ThreadPool(ScrapeThreads); };
  // Prometheus scrapes every 10 s or more: a connection kept open in between would
  // only cost a thread waking up to see whether it is still idle.
  FServer->set_keep_alive_max_count(1);
  FServer->Get("/metrics", [this](const httplib::Request &Req, httplib::Response &Res) {
    if (FPasswordRequired) {
      const std::string Header = Req.get_header_value("Authorization");
      std::string User, Password;
      // The scheme name is matched in any case, and a header that ends right after it is refused.
      // User is decoded but not compared.
      const bool Basic = Header.size() > 6 && strncasecmp(Header.c_str(), "Basic ", 6) == 0;
      if (!Basic || !DecodeBasicCredentials(Header.substr(6), User, Password) ||
          !SamePassword(Password, FPassword)) {
        Res.status = 401;
        Res.set_header("WWW-Authenticate", "Basic realm=\"Vantor metrics\"");
        Res.set_content("Unauthorized\n", "text/plain; charset=utf-8");
        return;
      }
    }
    const bool OpenMetrics = PrefersOpenMetrics(Req.get_header_value("Accept"));
    Res.set_content(AgentMetrics().Scrape(OpenMetrics),
                    OpenMetrics ? OpenMetricsContentType : PrometheusTextContentType);
  });
  if (!FServer->bind_to_port(Address, FPort))
    throw std::runtime_error(
        Format("Cannot listen for metrics on %s: %s", Listen.c_str(), std::strerror(errno)));
  // The port is already bound, so clients that connect before this thread runs wait in the listen
  // queue.
  FThread = std::thread([this] { FServer->listen_after_bind(); });
}

TMetricsServer::~TMetricsServer() {
  // stop() makes listen_after_bind return; without it the join would wait forever.
  FServer->stop();
  if (FThread.joinable())
    FThread.join();
}
