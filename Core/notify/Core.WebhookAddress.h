#pragma once

// The addresses an alert notice may be posted to, and how the journal shows them.

#include <sys/socket.h>

#include <string>

struct TAgentConfig;

// The agent's own ports on this host, which no notice may reach; 0: none.
struct TWebhookOwnPorts {
  int Command = 0; // [network] port
  int Metrics = 0; // the port of [metrics] listen
  int Web = 0;     // that of the agent's page ([web] listen, by default [network] port + 1)
  static TWebhookOwnPorts FromConfig(const TAgentConfig &Config);
};

// Throws std::invalid_argument with the reason when Url is not an http or https
// address with a host (the only schemes an alert may post to), holds a control
// character or white space, or names an address a notice may not go to (see
// RefusedWebhookAddress) in any numeric spelling, or "localhost" on one of the
// agent's own ports (Own).
void CheckWebhookUrl(const std::string &Url, const TWebhookOwnPorts &Own);

// Why a notice may not be posted to Address ("a link-local address", "a cloud
// metadata address", "the agent's own command port (8703)"), or empty when it may: a link-local
// address (169.254.0.0/16, fe80::/10, also as an IPv4-mapped IPv6 address), a
// cloud metadata address, or the agent's own command, metrics or web page port (Own) on this host
// (loopback, an unspecified address or one of this machine's addresses). Asked again for every
// address a post connects to, so that a name resolving to such an address is refused too.
std::string RefusedWebhookAddress(const sockaddr *Address, socklen_t Length,
                                  const TWebhookOwnPorts &Own);

// Url as the journal may show it: user name, password and query replaced by "***",
// since services put their tokens there.
std::string MaskedUrl(const std::string &Url);

// The receiver an address names: scheme, host in lower case and port ("https://host:443"),
// or the address itself when it is not a URL.
std::string WebhookReceiverKey(const std::string &Url);
