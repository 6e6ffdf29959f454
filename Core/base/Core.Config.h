#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The agent's configuration file (TOML, /etc/vantor/agent.toml by default).
// Every key is optional; a missing key keeps the default below.
struct TAgentConfig {
  static constexpr const char *DefaultPath = "/etc/vantor/agent.toml";

  // [Parameters]
  bool LocalOnly = false; // true/false or 1/0
  // [storage]
  std::string DataDir = "/var/lib/Quillon/Vantor";
  // [network]
  int Port = 8703;
  // PEM certificate and key: both set makes the command server speak HTTPS.
  std::string TlsCert;
  std::string TlsKey;
  // [limits] what one client may cost the command server; times in seconds.
  double RequestTimeout = 10; // a request must arrive whole this long after its first byte
  // An idle kept-alive connection is closed; longer than the console's minute poll, so that
  // the poll finds its connection still open.
  double IdleTimeout = 90;
  double LoginDelay = 1;        // wait after an address's first failed login, doubling
  double LoginDelayMax = 60;    // up to this
  double LoginLogInterval = 60; // failed logins of one address are logged once per interval
  double RemoteRefusalLogInterval = 3600; // the "set a password" warning, once per address
  int ConnectionsPerAddress = 16;
  int Connections = 256;
  // Login checks per second of addresses neither on loopback nor logged in during the
  // last hour, for the whole agent.
  int LoginRate = 4;
  // [uptime]
  std::vector<std::string> UptimeTargets = {
      "1.1.1.1",    "8.8.8.8", "9.9.9.9", "2606:4700:4700::1111", "2001:4860:4860::8888",
      "2620:fe::fe"};
  // [speedtest]
  std::string SpeedTestUrl = "https://speed.cloudflare.com";
  std::string SpeedTestCaFile;
  // [alerts]
  // Alert programs must be executables inside this folder (root's to fill).
  std::string AlertProgramDir = "/etc/vantor/alerts";
  // [mail]
  std::string MailHost;
  int MailPort = 465;
  std::string MailTls = "implicit"; // "implicit", "starttls" or "none" (no password)
  std::string MailUser;
  std::string MailPasswordFile;
  std::string MailSender = "Vantor <noreply@localhost>";
  std::string MailCaFile;
  // "daily", "weekly" or empty (no summary mail), and its recipients as one text.
  std::string MailSummary;
  std::string MailSummaryTo;
  // [webhook]
  std::string WebhookCaFile; // extra CA for receivers with a private certificate
  // [metrics]
  std::string MetricsListen;       // "ADDR:PORT" of the Prometheus endpoint; empty: off
  std::string MetricsPasswordFile; // empty: scrapes need no password
  std::string MetricsTlsCert;      // with MetricsTlsKey: the endpoint speaks HTTPS only
  std::string MetricsTlsKey;
  // [web]
  // "ADDR:PORT" of the agent's page; empty: no page. Not set: the command server's
  // addresses with [network] port + 1.
  std::optional<std::string> WebListen;
  std::string WebTlsCert; // with WebTlsKey: the page's own pair; empty: [network]'s
  std::string WebTlsKey;
  // [path] the home router and the provider's first hop, found and probed each cycle;
  // an address given here replaces the detection of its layer.
  bool PathEnabled = true;
  std::string PathGateway4, PathGateway6, PathProvider4, PathProvider6;
  bool Dns = true; // the DNS probe of each ping cycle
  // Probe names are "vtr-<16 hex digits>." followed by this domain.
  std::string DnsDomain = "example.com";
  std::string ResolvConf = "/etc/resolv.conf"; // the resolvers asked: its nameserver lines
};

// "127.0.0.1:9703" or "[::1]:9703": a numeric address and a port from 1 to 65535.
// False when Text is anything else.
bool SplitListenAddress(const std::string &Text, std::string &Address, int &Port);

class EConfigError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Reads Path. When Required is false a missing file yields the defaults; a file
// that exists but cannot be read or parsed (a folder included), an unknown section
// or key (with the nearest known name as a suggestion), a key of the wrong type or
// range, a ping target that is not a numeric address or a speed-test URL that is
// not http(s) with a host throws EConfigError with the file name, line and key.
TAgentConfig LoadAgentConfig(const std::string &Path, bool Required);
TAgentConfig ParseAgentConfig(const std::string &Text, const std::string &SourceName);
