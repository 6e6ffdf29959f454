#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A running vtr-speedserver on a free loopback port, for tests that need a real
// speed-test peer. HTTPS uses a throw-away self-signed certificate made with
// openssl; CaFile() is the file a client trusts for it.
class TSpeedServerProcess {
public:
  enum class TProtocol { Http, Https };

  // Namespace: a network namespace to run the server in (ip netns exec), or empty.
  // ExtraArgs: further options of the server (--rate, --max-bytes, ...).
  explicit TSpeedServerProcess(TProtocol Protocol = TProtocol::Http,
                               const std::string &Host = "127.0.0.1",
                               const std::string &Namespace = std::string(),
                               const std::vector<std::string> &ExtraArgs = {});
  ~TSpeedServerProcess();
  TSpeedServerProcess(const TSpeedServerProcess &) = delete;
  TSpeedServerProcess &operator=(const TSpeedServerProcess &) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" ("[::1]" for IPv6).
  std::string BaseUrl() const;
  // The certificate to trust for HTTPS; empty for HTTP.
  std::string CaFile() const { return FCaFile; }
  int Port() const { return FPort; }
  pid_t Pid() const { return FPid; }

  // Freezes and thaws the server (SIGSTOP, SIGCONT): its kernel still accepts
  // connections and data, the program answers nothing.
  void Suspend();
  void Resume();

private:
  void MakeCertificate();
  void Stop();

  TProtocol FProtocol;
  std::string FHost;
  std::string FDir;
  std::string FCaFile;
  std::string FKeyFile;
  pid_t FPid = -1;
  int FPort = 0;
};
