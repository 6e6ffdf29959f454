#include "Core.Metrics.Server.h"

#include "Common.Types.h"
#include "Core.Config.h"
#include "Core.Http.Server.h"
#include "Core.Metrics.h"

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

std::string ReadProtectedPasswordFile(const std::string &Path, const std::string &What) {
  TUniqueFd Fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!Fd.Valid())
    throw std::runtime_error(Format("Cannot read the %s password file %s: %s", What.c_str(),
                                    Path.c_str(), std::strerror(errno)));
  struct stat Info;
  if (::fstat(Fd.Get(), &Info) != 0 || !S_ISREG(Info.st_mode))
    throw std::runtime_error(
        Format("The %s password file %s is not a regular file", What.c_str(), Path.c_str()));
  if ((Info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    throw std::runtime_error(Format("The %s password file %s is accessible by other users (mode "
                                    "%03o); it must be readable only by the agent (chmod 600)",
                                    What.c_str(), Path.c_str(),
                                    static_cast<unsigned>(Info.st_mode & 0777)));
  std::string Text;
  char Buffer[512];
  for (ssize_t Got; (Got = ::read(Fd.Get(), Buffer, sizeof(Buffer))) != 0;) {
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got < 0)
      throw std::runtime_error(Format("Cannot read the %s password file %s: %s", What.c_str(),
                                      Path.c_str(), std::strerror(errno)));
    Text.append(Buffer, static_cast<size_t>(Got));
  }
  if (const size_t End = Text.find_first_of("\r\n"); End != std::string::npos)
    Text.resize(End);
  return Text;
}

TMetricsServer::TMetricsServer(const std::string &Listen, const std::string &PasswordFile)
    : FServer(std::make_unique<httplib::Server>()) {
  std::string Address;
  if (!SplitListenAddress(Listen, Address, FPort))
    throw std::runtime_error("Not a metrics address: " + Listen);
  if (!PasswordFile.empty()) {
    FPassword = ReadProtectedPasswordFile(PasswordFile, "metrics");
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
