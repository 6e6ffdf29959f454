#include "Core.DnsProbe.h"

#include "Common.Types.h"
#include "Core.Logger.h"

// The calls used here are those of c-ares 1.18 (Debian 12); later releases mark some of
// them deprecated in favour of newer ones, which 1.18 does not have.
#define CARES_NO_DEPRECATED
#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace {

constexpr size_t MaxResolvers = 3; // glibc's MAXNS: the system asks no more than these
// c-ares ends each query at its time-out; the slack only guards against a channel that
// never calls back.
constexpr int64_t RoundSlackMs = 500;

int64_t SteadyNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void InitializeLibrary() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    if (const int Status = ares_library_init(ARES_LIB_INIT_ALL); Status != ARES_SUCCESS)
      throw std::runtime_error(std::string("Cannot start c-ares: ") + ares_strerror(Status));
  });
}

std::string JoinedList(const std::vector<std::string> &Items) {
  std::string Text;
  for (const std::string &Item : Items)
    Text += (Text.empty() ? "" : ", ") + Item;
  return Text;
}

} // namespace

std::vector<std::string> ParseResolvConf(const std::string &Text) {
  std::vector<std::string> Resolvers;
  std::istringstream Lines(Text);
  std::string Line;
  while (std::getline(Lines, Line) && Resolvers.size() < MaxResolvers) {
    std::istringstream Words(Line);
    std::string Keyword, Address;
    if (!(Words >> Keyword >> Address) || Keyword != "nameserver")
      continue;
    in6_addr Parsed;
    const bool Numeric = inet_pton(AF_INET, Address.c_str(), &Parsed) == 1 ||
                         inet_pton(AF_INET6, Address.c_str(), &Parsed) == 1;
    // A resolver named twice is one resolver: asked once, one row.
    if (Numeric && std::find(Resolvers.begin(), Resolvers.end(), Address) == Resolvers.end())
      Resolvers.push_back(Address);
  }
  return Resolvers;
}

std::string RandomProbeName(const std::string &Domain) {
  thread_local std::mt19937_64 Generator{(uint64_t{std::random_device{}()} << 32) ^
                                         std::random_device{}()};
  return Format("vtr-%016llx.", static_cast<unsigned long long>(Generator())) + Domain;
}

// A c-ares channel that asks one resolver and nothing else: no search list, no hosts
// file, one try, the probe's time-out. Responses with any code are handed to the
// callback (NOCHECKRESP), so that SERVFAIL and REFUSED end the query instead of sending
// it again.
class TDnsProbe::TChannel {
public:
  TChannel(const std::string &Address, uint16_t Port, uint32_t TimeoutMs) {
    ares_options Options{};
    Options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOCHECKRESP | ARES_FLAG_NOALIASES;
    Options.timeout = static_cast<int>(TimeoutMs);
    Options.tries = 1;
    Options.ndomains = 0;
    Options.domains = nullptr;
    char Lookups[] = "b";
    Options.lookups = Lookups;
    const int Mask =
        ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS;
    if (const int Status = ares_init_options(&FChannel, &Options, Mask); Status != ARES_SUCCESS)
      throw std::runtime_error(std::string("Cannot create a DNS channel: ") +
                               ares_strerror(Status));
    ares_addr_port_node Server{};
    Server.udp_port = Server.tcp_port = Port;
    if (inet_pton(AF_INET, Address.c_str(), &Server.addr.addr4) == 1)
      Server.family = AF_INET;
    else if (inet_pton(AF_INET6, Address.c_str(), &Server.addr.addr6) == 1)
      Server.family = AF_INET6;
    const int Status = Server.family ? ares_set_servers_ports(FChannel, &Server) : ARES_EBADSTR;
    if (Status != ARES_SUCCESS) {
      ares_destroy(FChannel);
      throw std::runtime_error("Cannot ask resolver " + Address + ": " + ares_strerror(Status));
    }
  }
  ~TChannel() { ares_destroy(FChannel); }
  TChannel(const TChannel &) = delete;
  TChannel &operator=(const TChannel &) = delete;

  ares_channel Get() const { return FChannel; }

private:
  ares_channel FChannel = nullptr;
};

namespace {

// One query of a round, the callback's argument.
struct TQuery {
  TDnsAnswer *Answer = nullptr;
  int64_t SentMs = 0;
  uint32_t TimeoutMs = 0;
  bool Done = false;
};

std::string FailureText(int Status, uint32_t TimeoutMs) {
  switch (Status) {
  case ARES_ETIMEOUT:
  case ARES_ECANCELLED:
  case ARES_EDESTRUCTION:
    return Format("no answer in %u ms", TimeoutMs);
  case ARES_ESERVFAIL:
    return "SERVFAIL";
  case ARES_EREFUSED:
    return "REFUSED";
  case ARES_EFORMERR:
    return "FORMERR";
  case ARES_ENOTIMP:
    return "NOTIMP";
  case ARES_ECONNREFUSED:
    return "connection refused";
  default:
    return ares_strerror(Status);
  }
}

void OnAnswer(void *Argument, int Status, int, unsigned char *, int) {
  auto &Query = *static_cast<TQuery *>(Argument);
  Query.Done = true;
  // NOERROR with records (SUCCESS) or without (ENODATA), and NXDOMAIN (ENOTFOUND): the
  // resolver resolved the question.
  if (Status == ARES_SUCCESS || Status == ARES_ENODATA || Status == ARES_ENOTFOUND) {
    Query.Answer->Answered = true;
    Query.Answer->RoundTrip =
        static_cast<uint32_t>(std::max<int64_t>(0, SteadyNowMs() - Query.SentMs));
    return;
  }
  Query.Answer->Failure = FailureText(Status, Query.TimeoutMs);
}

// The sockets of the channels that still wait, and how long poll may wait for them.
int GatherSockets(const std::vector<ares_channel> &Channels, const std::vector<TQuery> &Queries,
                  std::vector<pollfd> &Fds, std::vector<size_t> &Owners, int WaitMs) {
  Fds.clear();
  Owners.clear();
  for (size_t I = 0; I < Channels.size(); ++I) {
    if (Queries[I].Done)
      continue;
    ares_socket_t Sockets[ARES_GETSOCK_MAXNUM];
    const int Bits = ares_getsock(Channels[I], Sockets, ARES_GETSOCK_MAXNUM);
    for (int K = 0; K < ARES_GETSOCK_MAXNUM; ++K) {
      const short Events = static_cast<short>((ARES_GETSOCK_READABLE(Bits, K) ? POLLIN : 0) |
                                              (ARES_GETSOCK_WRITABLE(Bits, K) ? POLLOUT : 0));
      if (Events == 0)
        continue;
      Fds.push_back({Sockets[K], Events, 0});
      Owners.push_back(I);
    }
    timeval Limit{};
    if (ares_timeout(Channels[I], nullptr, &Limit))
      WaitMs = std::min<int>(WaitMs,
                             static_cast<int>(Limit.tv_sec * 1000 + (Limit.tv_usec + 999) / 1000));
  }
  return std::max(WaitMs, 0);
}

// Sends every query, then serves the channels' sockets on this thread until each query
// has its answer or failure; a channel is used by one thread at a time.
std::vector<TDnsAnswer> RunRound(std::vector<ares_channel> Channels,
                                 std::vector<std::string> Resolvers, std::vector<std::string> Names,
                                 uint32_t TimeoutMs) {
  std::vector<TDnsAnswer> Answers(Channels.size());
  std::vector<TQuery> Queries(Channels.size());
  const int64_t Begun = SteadyNowMs();
  for (size_t I = 0; I < Channels.size(); ++I) {
    Answers[I].Resolver = Resolvers[I];
    Answers[I].Name = Names[I];
    Queries[I] = {&Answers[I], SteadyNowMs(), TimeoutMs, false};
    ares_query(Channels[I], Names[I].c_str(), ns_c_in, ns_t_a, OnAnswer, &Queries[I]);
  }
  const int64_t Deadline = Begun + TimeoutMs + RoundSlackMs;
  std::vector<pollfd> Fds;
  std::vector<size_t> Owners;
  auto Waiting = [&] {
    return std::any_of(Queries.begin(), Queries.end(), [](const TQuery &Q) { return !Q.Done; });
  };
  while (Waiting() && SteadyNowMs() < Deadline) {
    const int WaitMs =
        GatherSockets(Channels, Queries, Fds, Owners, static_cast<int>(Deadline - SteadyNowMs()));
    if (::poll(Fds.data(), Fds.size(), WaitMs) < 0 && errno != EINTR)
      break;
    for (size_t K = 0; K < Fds.size(); ++K) {
      const bool Readable = Fds[K].revents & (POLLIN | POLLERR | POLLHUP);
      const bool Writable = Fds[K].revents & POLLOUT;
      if (Readable || Writable)
        ares_process_fd(Channels[Owners[K]], Readable ? Fds[K].fd : ARES_SOCKET_BAD,
                        Writable ? Fds[K].fd : ARES_SOCKET_BAD);
    }
    // Time-outs of the queries that got nothing.
    for (size_t I = 0; I < Channels.size(); ++I)
      if (!Queries[I].Done)
        ares_process_fd(Channels[I], ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  for (size_t I = 0; I < Channels.size(); ++I)
    if (!Queries[I].Done)
      ares_cancel(Channels[I]); // calls back with ARES_ECANCELLED
  return Answers;
}

} // namespace

TDnsProbe::TDnsProbe(TDnsProbeOptions Options) : FOptions(std::move(Options)) {
  InitializeLibrary();
}

TDnsProbe::~TDnsProbe() {
  if (FRound.valid())
    FRound.wait();
}

void TDnsProbe::ReadResolvers() {
  std::ifstream File(FOptions.ResolvConf, std::ios::binary);
  std::ostringstream Text;
  if (File)
    Text << File.rdbuf();
  if (!File || File.bad()) {
    UseResolvers({},
                 Format("cannot read %s: %s", FOptions.ResolvConf.c_str(), std::strerror(errno)));
    return;
  }
  UseResolvers(ParseResolvConf(Text.str()), std::string());
}

void TDnsProbe::UseResolvers(std::vector<std::string> Resolvers, const std::string &Problem) {
  const bool Changed = !FRead || Resolvers != FResolvers;
  if (!Changed && Problem == FProblem)
    return;
  if (Changed) {
    // Built before anything changes: a channel that cannot be had leaves the last
    // problem in place, so that it is reported once, not at every cycle.
    std::vector<std::unique_ptr<TChannel>> Channels;
    for (const std::string &Resolver : Resolvers)
      Channels.push_back(std::make_unique<TChannel>(Resolver, FOptions.Port, FOptions.TimeoutMs));
    FChannels = std::move(Channels);
    FResolvers = std::move(Resolvers);
  }
  FProblem = Problem;
  const bool First = !FRead;
  FRead = true;
  if (!Logger)
    return;
  if (!Problem.empty())
    Logger->LogWarning("DNS probe: %s; no resolver is asked until it can be read", Problem.c_str());
  else if (FResolvers.empty())
    Logger->LogWarning("DNS probe: %s names no resolver; none is asked",
                       FOptions.ResolvConf.c_str());
  else
    Logger->LogInfo(First ? "DNS probe: asking %s (from %s)"
                          : "DNS probe: the resolvers are now %s (from %s)",
                    JoinedList(FResolvers).c_str(), FOptions.ResolvConf.c_str());
}

void TDnsProbe::Start() {
  if (FRound.valid())
    FRound.wait(); // a round that was never collected
  try {
    ReadResolvers();
  } catch (const std::exception &E) {
    // Out of descriptors or memory: nothing is asked, and the next cycle tries again.
    if (Logger && FProblem != E.what())
      Logger->LogError("DNS probe: %s", E.what());
    FProblem = E.what();
    FRead = false;
    FChannels.clear();
    FResolvers.clear();
  }
  if (FChannels.empty()) {
    FRound = {};
    return;
  }
  std::vector<ares_channel> Channels;
  std::vector<std::string> Names;
  for (const auto &Channel : FChannels) {
    Channels.push_back(Channel->Get());
    Names.push_back(RandomProbeName(FOptions.Domain));
  }
  try {
    FRound = std::async(std::launch::async, RunRound, std::move(Channels), FResolvers,
                        std::move(Names), FOptions.TimeoutMs);
  } catch (const std::system_error &) {
    // No thread to be had: this cycle asks nothing, which is no failure of the resolvers.
    FRound = {};
  }
}

std::chrono::milliseconds TDnsProbe::LongestRound() const {
  return std::chrono::milliseconds(FOptions.TimeoutMs + RoundSlackMs);
}

std::vector<TDnsAnswer> TDnsProbe::Collect() {
  if (!FRound.valid())
    return {};
  return FRound.get();
}
