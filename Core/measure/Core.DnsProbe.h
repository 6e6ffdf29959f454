#pragma once

// The DNS probe of each ping cycle: one query (type A) for a fresh random name under a
// configured domain to each resolver that resolv.conf names, each sent to that resolver
// alone, with c-ares (no search list, no hosts file, no cache: the system's cached lookup
// would answer from memory and say nothing about the resolvers). The queries go out when
// the cycle begins and are collected when its echoes are done, so that a probe whose
// resolvers answer makes no cycle longer.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

struct TDnsProbeOptions {
  std::string ResolvConf = "/etc/resolv.conf";
  std::string Domain = "example.com";
  // The resolvers' port; tests ask a responder of their own on another one.
  uint16_t Port = 53;
  uint32_t TimeoutMs = 1000;
};

// One resolver's answer in one cycle.
struct TDnsAnswer {
  std::string Resolver; // its address as resolv.conf names it
  std::string Name;     // the name asked
  // Any answer that resolves the question (NOERROR, with or without records, and
  // NXDOMAIN) is an answer; a time-out, SERVFAIL, REFUSED, any other response code and
  // a refused connection are failures.
  bool Answered = false;
  uint32_t RoundTrip = 0; // ms, when answered
  std::string Failure;    // why not, for people ("SERVFAIL", "no answer in 1000 ms")
};

// What the uptime monitor asks of a DNS probe (tests replace it).
class IDnsProbe {
public:
  virtual ~IDnsProbe() = default;
  // Sends this cycle's queries and returns at once.
  virtual void Start() = 0;
  // Waits for the answers to what Start sent, each up to its time-out; empty when Start
  // sent nothing (no resolver known) or was not called.
  virtual std::vector<TDnsAnswer> Collect() = 0;
  // The longest Collect may wait after Start, for the watchdog's budget of a cycle.
  virtual std::chrono::milliseconds LongestRound() const { return std::chrono::milliseconds(0); }
};

// The nameserver addresses of a resolv.conf text as the system's resolver takes them:
// numeric IPv4 or IPv6 addresses, in order, each once, the first three (glibc's MAXNS); a
// link-local IPv6 address with a zone ("fe80::1%eth0") is left out, since it cannot be
// asked without its interface.
std::vector<std::string> ParseResolvConf(const std::string &Text);

// "vtr-<16 random hex digits>.<Domain>": a name no cache holds.
std::string RandomProbeName(const std::string &Domain);

// The real probe. Reads the resolver list at each Start (a DHCP client or a VPN rewrites
// the file at any time; it is a few lines) and writes a journal line when the list changes.
class TDnsProbe : public IDnsProbe {
public:
  explicit TDnsProbe(TDnsProbeOptions Options);
  ~TDnsProbe() override;
  TDnsProbe(const TDnsProbe &) = delete;
  TDnsProbe &operator=(const TDnsProbe &) = delete;

  void Start() override;
  std::vector<TDnsAnswer> Collect() override;
  std::chrono::milliseconds LongestRound() const override;
  // The resolvers as last read.
  const std::vector<std::string> &Resolvers() const { return FResolvers; }

  class TChannel;

private:
  void ReadResolvers();
  void UseResolvers(std::vector<std::string> Resolvers, const std::string &Problem);

  TDnsProbeOptions FOptions;
  std::vector<std::string> FResolvers;
  std::vector<std::unique_ptr<TChannel>> FChannels; // one per resolver
  bool FRead = false;
  std::string FProblem; // why the file could not be read, as last reported
  std::future<std::vector<TDnsAnswer>> FRound;
};
