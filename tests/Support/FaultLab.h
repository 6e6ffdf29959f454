#pragma once

// A home connection in four network namespaces, for tests and benchmarks of where a
// fault is:
//
//   agent --LAN-- home router (NAT) --access-- provider router --core-- Internet side
//   192.168.77.2  192.168.77.1 | 100.64.77.2   100.64.77.1 | 198.51.100.1   targets, DNS
//   fd77:77:1::2  fd77:77:1::1 | 2001:db8:77:1::2 ...::1    | 2001:db8:77:2::1
//
// The LAN has private and ULA addresses behind a masquerading router, as at home; the
// provider's side of the access link is in 100.64.0.0/10 (shared address space, RFC
// 6598) and in 2001:db8::/32, so a hop's address range tells home from provider as it
// does on a real line. The Internet side holds six targets (203.0.113.1-3 and
// 2001:db8:77:ff::1-3) answered by its kernel, and a DNS server (dnsmasq) on
// 203.0.113.53 that answers every name under example.test and refuses the rest.
// A second home router (the same shape on 192.168.78.0/24) can be added to move the
// agent's default route.
//
// Faults are nftables rules, so no route or carrier changes unless a test asks for one:
// a cut link drops everything that arrives at either end. The agent's namespace counts
// what it sends and receives (cycles, echoes per layer, TTL-limited probes, DNS
// packets) with nftables counters, so tests count cycles instead of timing them.
// Everything needs root, nftables and dnsmasq; the namespaces go with the object.

#include "NetLab.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class TFaultLab {
public:
  // The links; the last two are the second router's (AddSecondRouter).
  enum class TLink { AgentHome, HomeProvider, ProviderInternet, AgentHome2, Home2Provider };

  // Packets and bytes (IP headers included) of one counter.
  struct TCount {
    uint64_t Packets = 0;
    uint64_t Bytes = 0;
  };
  // The agent namespace's counters by name:
  //   cycles           echo requests to the first IPv4 target (TTL > 8): one a cycle
  //   target_echoes    echo requests to any target (TTL > 8), both families
  //   gateway_echoes   echo requests to a home router; gateway_replies their answers
  //   provider_echoes  echo requests to a provider router; provider_replies their answers
  //   ttl_probes       echo requests with a TTL / hop limit of 8 or less
  //   ttl_answers      time-exceeded messages received
  //   dns_queries      DNS packets sent (UDP and TCP port 53); dns_answers received
  using TCounters = std::map<std::string, TCount>;

  TFaultLab();
  ~TFaultLab();
  TFaultLab(const TFaultLab &) = delete;
  TFaultLab &operator=(const TFaultLab &) = delete;

  // Root, the ip tool, nft and dnsmasq.
  static bool Available();

  const std::string &AgentNamespace() const { return FAgent; }
  const std::string &HomeNamespace() const { return FHome; }
  const std::string &ProviderNamespace() const { return FProvider; }
  const std::string &InternetNamespace() const { return FInternet; }

  // The home router's LAN addresses (the agent's gateways), family 4 or 6.
  std::string Gateway(int Family) const;
  // The provider router's address towards the home router: the provider's first hop.
  std::string ProviderHop(int Family) const;
  // The six targets, IPv4 first: 203.0.113.1-3, 2001:db8:77:ff::1-3.
  const std::vector<std::string> &Targets() const { return FTargets; }
  std::string DnsServer() const { return "203.0.113.53"; }
  // A resolv.conf that names DnsServer() only.
  const std::string &ResolvConf() const { return FResolvConf; }

  // Faults. Each can be undone; the destructor removes everything anyway.
  void Cut(TLink Link);
  void Mend(TLink Link);
  void StopDns();
  void StartDns();
  bool DnsRunning() const { return FDnsPid > 0; }
  // The home router drops echo requests to its own addresses (forwarding goes on), of
  // both families or of Family (4 or 6) only.
  void DropRouterEchoes(bool Drop, int Family = 0);

  // A second home router with its own LAN (192.168.78.0/24, fd77:77:2::/64) and access
  // link to the provider; the agent's default routes still lead to the first.
  void AddSecondRouter();
  // Points the agent's default routes (both families) at the second or the first router.
  void UseRouter(int Router);
  std::string SecondGateway(int Family) const;
  std::string SecondProviderHop(int Family) const;

  TCounters Counters() const;
  uint64_t Cycles() const;

  // Runs Argv in a namespace (ip netns exec) and returns its output.
  std::string Exec(const std::string &Namespace, const std::vector<std::string> &Argv);

private:
  void MakeRouter(const std::string &Namespace, const std::string &Wan);
  void MakeCounters();
  void NoAddressDetection(const std::string &Namespace);
  void WarmUp();
  void Nft(const std::string &Namespace, const std::string &Script);
  const TVethLink &LinkOf(TLink Link) const;

  TNetLab FLab;
  std::string FAgent, FHome, FProvider, FInternet, FHome2;
  TVethLink FAgentHome, FHomeProvider, FProviderInternet, FAgentHome2, FHome2Provider;
  std::vector<std::string> FTargets;
  std::string FDir;
  std::string FResolvConf;
  pid_t FDnsPid = -1;
  bool FEchoesDropped = false;
  std::map<TLink, bool> FCut;
};
