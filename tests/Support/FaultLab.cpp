/*
 * Builds a network of namespaces in a row, from the agent through a home router and a provider to
 * an internet, with links that tests can cut and mend. The constructor makes links and routes
 * first, then the packet counters on the agent's side and the DNS server, and ends with warm-up
 * echoes. Faults are nftables tables that are loaded and deleted again, with flags that make a
 * repeated call do nothing. A second home router is added when a test first needs it. Rule scripts
 * pass through Nft, which writes them to a file in the lab's own directory and loads that in the
 * namespace.
 */
#include "FaultLab.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace {

const char *const FirstTarget4 = "203.0.113.1";
// The order matters: MakeCounters takes the first three as IPv4 and the rest as IPv6, and WarmUp
// takes the first and last as one of each family.
const std::vector<std::string> LabTargets = {"203.0.113.1",       "203.0.113.2",
                                             "203.0.113.3",       "2001:db8:77:ff::1",
                                             "2001:db8:77:ff::2", "2001:db8:77:ff::3"};
const char *const DnsServer6 = "2001:db8:77:ff::53";
// MakeCounters declares its counters from this list. A rule that names a counter missing here
// would make nft refuse the whole script.
const char *const CounterNames[] = {
    "cycles",           "target_echoes", "gateway_echoes", "gateway_replies", "provider_echoes",
    "provider_replies", "ttl_probes",    "ttl_answers",    "dns_queries",     "dns_answers"};

// Looks in these four directories only, whatever PATH says.
bool HasProgram(const char *Name) {
  for (const char *Dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
    if (::access((std::string(Dir) + Name).c_str(), X_OK) == 0)
      return true;
  return false;
}

std::string MakeTempDir() {
  // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's, so Template then
  // holds the real path.
  const char *Base = std::getenv("TMPDIR");
  std::string Template = std::string(Base && *Base ? Base : "/tmp") + "/vtr-faultlab-XXXXXX";
  if (!::mkdtemp(Template.data()))
    throw ENetLabError(std::string("mkdtemp: ") + std::strerror(errno));
  return Template;
}

// "{ a, b }" for an nftables set of addresses.
std::string NftSet(const std::vector<std::string> &Addresses) {
  std::string Text = "{ ";
  for (size_t I = 0; I < Addresses.size(); ++I)
    Text += (I ? ", " : "") + Addresses[I];
  return Text + " }";
}

// The name comes from the device at end A for both ends of a link, so Mend can work out again what
// Cut created.
std::string CutTable(const TVethLink &Link) {
  return "vtrcut_" + Link.DeviceA;
}

} // namespace

bool TFaultLab::Available() {
  return TNetLab::Available() && HasProgram("nft") && HasProgram("dnsmasq") && HasProgram("ss");
}

TFaultLab::TFaultLab() : FTargets(LabTargets) {
  if (!Available())
    throw ENetLabError("the fault lab needs root, the ip tool, nft and dnsmasq");
  FDir = MakeTempDir();
  try {
    FAgent = FLab.AddNamespace("agent");
    FHome = FLab.AddNamespace("home");
    FProvider = FLab.AddNamespace("provider");
    FInternet = FLab.AddNamespace("internet");
    // Done before the links are made, so that devices which come later take the namespace's
    // default setting.
    for (const auto &Namespace : {FAgent, FHome, FProvider, FInternet})
      NoAddressDetection(Namespace);
    // The addresses go end A then end B, IPv4 before IPv6. End B is the side nearer the internet,
    // which is why the routes below lead to AddressB4 and AddressB6.
    FAgentHome =
        FLab.Connect(FAgent, FHome,
                     {"192.168.77.2/24", "192.168.77.1/24", "fd77:77:1::2/64", "fd77:77:1::1/64"});
    FHomeProvider = FLab.Connect(
        FHome, FProvider,
        {"100.64.77.2/24", "100.64.77.1/24", "2001:db8:77:1::2/64", "2001:db8:77:1::1/64"});
    FProviderInternet = FLab.Connect(
        FProvider, FInternet,
        {"198.51.100.1/24", "198.51.100.2/24", "2001:db8:77:2::1/64", "2001:db8:77:2::2/64"});
    // The targets are single addresses on the loopback device of the internet namespace, so one
    // namespace answers for them all. A colon tells IPv6 from IPv4.
    for (const auto &Target : FTargets)
      FLab.AddAddress(FInternet, "lo",
                      Target + (Target.find(':') == std::string::npos ? "/32" : "/128"));
    FLab.AddAddress(FInternet, "lo", DnsServer() + "/32");
    FLab.AddAddress(FInternet, "lo", std::string(DnsServer6) + "/128");

    // A new namespace lets no group open ICMP datagram sockets; systemd's default
    // (sysctl.d/50-default.conf) lets every group, as on the machines the agent runs on.
    Exec(FAgent, {"sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647"});
    Exec(FAgent, {"ip", "route", "add", "default", "via", FAgentHome.AddressB4});
    Exec(FAgent, {"ip", "-6", "route", "add", "default", "via", FAgentHome.AddressB6});
    MakeRouter(FHome, FHomeProvider.DeviceA);
    Exec(FHome, {"ip", "route", "add", "default", "via", FHomeProvider.AddressB4});
    Exec(FHome, {"ip", "-6", "route", "add", "default", "via", FHomeProvider.AddressB6});
    // The provider only forwards. The internet side sees the home router's outer address and
    // replies through its default route.
    MakeRouter(FProvider, "");
    Exec(FProvider, {"ip", "route", "add", "203.0.113.0/24", "via", FProviderInternet.AddressB4});
    Exec(FProvider,
         {"ip", "-6", "route", "add", "2001:db8:77:ff::/64", "via", FProviderInternet.AddressB6});
    Exec(FInternet, {"ip", "route", "add", "default", "via", FProviderInternet.AddressA4});
    Exec(FInternet, {"ip", "-6", "route", "add", "default", "via", FProviderInternet.AddressA6});

    FResolvConf = FDir + "/resolv.conf";
    std::ofstream(FResolvConf) << "# the fault lab's DNS server\nnameserver " << DnsServer()
                               << "\n";
    // The counters must exist before WarmUp, which resets them at its end.
    MakeCounters();
    StartDns();
    WarmUp();
  } catch (...) {
    // The destructor does not run when the constructor throws, so the server and the directory are
    // dealt with here. FLab is a complete member by then and is destroyed on its own. StopDns does
    // nothing if no server was started.
    StopDns();
    std::filesystem::remove_all(FDir);
    throw;
  }
}

// Link-local addresses made when a device comes up would wait a second for duplicate
// address detection; until then neighbour discovery through the routers stalls and the
// first IPv6 echoes are late or lost.
void TFaultLab::NoAddressDetection(const std::string &Namespace) {
  Exec(Namespace, {"sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0",
                   "net.ipv6.conf.default.accept_dad=0"});
}

// One echo per family through every hop fills the neighbour caches, so the agent's
// first cycle is not the one that pays for address resolution.
void TFaultLab::WarmUp() {
  for (const auto &Target : {FTargets.front(), FTargets.back()})
    Exec(FAgent, {"ping", "-c", "1", "-W", "5", Target});
  for (int Family : {4, 6}) {
    Exec(FAgent, {"ping", "-c", "1", "-W", "5", Gateway(Family)});
    Exec(FAgent, {"ping", "-c", "1", "-W", "5", ProviderHop(Family)});
  }
  // The echoes above match the counter rules too; without the reset Cycles would start at 1 from
  // the ping to the first target.
  Exec(FAgent, {"nft", "reset", "counters", "table", "inet", "vtrcount"});
}

TFaultLab::~TFaultLab() {
  // dnsmasq runs in one of FLab's namespaces and logs into FDir, so it is stopped before the
  // directory goes and before the members are destroyed.
  StopDns();
  // With an error code remove_all reports failures there instead of throwing out of a destructor.
  std::error_code Ignored;
  std::filesystem::remove_all(FDir, Ignored);
}

std::string TFaultLab::Exec(const std::string &Namespace, const std::vector<std::string> &Argv) {
  return FLab.Exec(Namespace, Argv);
}

// Forwarding without the kernel's limit on ICMP errors (one a second per peer by
// default): every TTL-limited probe of the agent gets its time-exceeded answer. Wan
// non-empty: masquerade what leaves there, as a home router does for its LAN.
void TFaultLab::MakeRouter(const std::string &Namespace, const std::string &Wan) {
  Exec(Namespace, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1",
                   "net.ipv4.icmp_ratelimit=0", "net.ipv6.icmp.ratelimit=0"});
  if (Wan.empty())
    return;
  Nft(Namespace, "table inet vtrnat {\n"
                 "  chain post {\n"
                 "    type nat hook postrouting priority srcnat; policy accept;\n"
                 "    oifname \"" +
                     Wan +
                     "\" masquerade\n"
                     "  }\n"
                     "}\n");
}

void TFaultLab::Nft(const std::string &Namespace, const std::string &Script) {
  const std::string File = FDir + "/rules.nft";
  // The temporary stream is closed at the end of this statement, so nft reads a complete file. The
  // file is overwritten by the next call; the loaded rules stay in the kernel.
  std::ofstream(File) << Script;
  Exec(Namespace, {"nft", "-f", File});
}

void TFaultLab::MakeCounters() {
  const std::vector<std::string> Targets4(FTargets.begin(), FTargets.begin() + 3);
  const std::vector<std::string> Targets6(FTargets.begin() + 3, FTargets.end());
  std::ostringstream Script;
  Script << "table inet vtrcount {\n";
  for (const char *Name : CounterNames)
    Script << "  counter " << Name << " {}\n";
  Script << "  chain out {\n"
         << "    type filter hook output priority 0; policy accept;\n"
         << "    ip daddr " << FirstTarget4 << " ip ttl > 8 icmp type echo-request counter name "
         << "cycles\n"
         << "    ip daddr " << NftSet(Targets4)
         << " ip ttl > 8 icmp type echo-request counter name target_echoes\n"
         << "    ip6 daddr " << NftSet(Targets6)
         << " ip6 hoplimit > 8 icmpv6 type echo-request counter name target_echoes\n"
         << "    ip daddr { 192.168.77.1, 192.168.78.1 } ip ttl > 8 icmp type echo-request "
            "counter name gateway_echoes\n"
         << "    ip6 daddr { fd77:77:1::1, fd77:77:2::1 } ip6 hoplimit > 8 icmpv6 type "
            "echo-request counter name gateway_echoes\n"
         << "    ip daddr { 100.64.77.1, 100.64.78.1 } ip ttl > 8 icmp type echo-request "
            "counter name provider_echoes\n"
         << "    ip6 daddr { 2001:db8:77:1::1, 2001:db8:77:3::1 } ip6 hoplimit > 8 icmpv6 type "
            "echo-request counter name provider_echoes\n"
         << "    ip ttl <= 8 icmp type echo-request counter name ttl_probes\n"
         << "    ip6 hoplimit <= 8 icmpv6 type echo-request counter name ttl_probes\n"
         << "    udp dport 53 counter name dns_queries\n"
         << "    tcp dport 53 counter name dns_queries\n"
         << "  }\n"
         << "  chain in {\n"
         << "    type filter hook input priority 0; policy accept;\n"
         << "    ip saddr { 192.168.77.1, 192.168.78.1 } icmp type echo-reply counter name "
            "gateway_replies\n"
         << "    ip6 saddr { fd77:77:1::1, fd77:77:2::1 } icmpv6 type echo-reply counter name "
            "gateway_replies\n"
         << "    ip saddr { 100.64.77.1, 100.64.78.1 } icmp type echo-reply counter name "
            "provider_replies\n"
         << "    ip6 saddr { 2001:db8:77:1::1, 2001:db8:77:3::1 } icmpv6 type echo-reply counter "
            "name provider_replies\n"
         << "    icmp type time-exceeded counter name ttl_answers\n"
         << "    icmpv6 type time-exceeded counter name ttl_answers\n"
         << "    udp sport 53 counter name dns_answers\n"
         << "    tcp sport 53 counter name dns_answers\n"
         << "  }\n"
         << "}\n";
  Nft(FAgent, Script.str());
}

TFaultLab::TCounters TFaultLab::Counters() const {
  // "counter NAME {" followed by "packets N bytes M" for each counter of the table.
  const std::string Text = RunCommand(
      {"ip", "netns", "exec", FAgent, "nft", "list", "counters", "table", "inet", "vtrcount"});
  TCounters Result;
  std::istringstream Words(Text);
  std::string Word, Name;
  // Name stays set until the next counter, so both figures go to the same entry: "counter cycles {
  // packets 12 bytes 1008 }" gives 12 and 1008 under "cycles". Other words, such as the table's
  // name and the braces, are passed over.
  while (Words >> Word) {
    if (Word == "counter")
      Words >> Name;
    else if (Word == "packets" && !Name.empty())
      Words >> Result[Name].Packets;
    else if (Word == "bytes" && !Name.empty())
      Words >> Result[Name].Bytes;
  }
  return Result;
}

// Counts echo requests to the first IPv4 target that leave with a TTL above 8, and so stands for
// cycles as long as the agent sends that target one echo in each.
uint64_t TFaultLab::Cycles() const {
  const auto All = Counters();
  auto It = All.find("cycles");
  return It == All.end() ? 0 : It->second.Packets;
}

std::string TFaultLab::Gateway(int Family) const {
  return Family == 6 ? FAgentHome.AddressB6 : FAgentHome.AddressB4;
}

std::string TFaultLab::ProviderHop(int Family) const {
  return Family == 6 ? FHomeProvider.AddressB6 : FHomeProvider.AddressB4;
}

// Fixed text rather than a link's field, so it can be asked before the second router exists. It
// must agree with the addresses in AddSecondRouter and MakeCounters.
std::string TFaultLab::SecondGateway(int Family) const {
  return Family == 6 ? "fd77:77:2::1" : "192.168.78.1";
}

std::string TFaultLab::SecondProviderHop(int Family) const {
  return Family == 6 ? "2001:db8:77:3::1" : "100.64.78.1";
}

// The two links of the second router are filled in by AddSecondRouter; before that their names and
// addresses are not set.
const TVethLink &TFaultLab::LinkOf(TLink Link) const {
  switch (Link) {
  case TLink::AgentHome:
    return FAgentHome;
  case TLink::HomeProvider:
    return FHomeProvider;
  case TLink::ProviderInternet:
    return FProviderInternet;
  case TLink::AgentHome2:
    return FAgentHome2;
  case TLink::Home2Provider:
    return FHome2Provider;
  }
  return FAgentHome;
}

// A pulled cable without a carrier change: both ends drop everything that arrives
// (ARP and neighbour discovery included), so routes stay and only silence tells.
void TFaultLab::Cut(TLink Link) {
  if (FCut[Link])
    return;
  // The second router's links must exist before LinkOf is asked for their devices.
  if (Link == TLink::AgentHome2 || Link == TLink::Home2Provider)
    AddSecondRouter();
  const TVethLink &Veth = LinkOf(Link);
  // The ingress hook sees packets before ARP and IP do, and a chain without rules applies its drop
  // policy to all of them. Sending is untouched, so the agent's echoes are still counted on their
  // way out while no reply comes in.
  for (const auto &[Namespace, Device] :
       {std::pair{Veth.NamespaceA, Veth.DeviceA}, std::pair{Veth.NamespaceB, Veth.DeviceB}})
    Nft(Namespace, "table netdev " + CutTable(Veth) +
                       " {\n"
                       "  chain in {\n"
                       "    type filter hook ingress device \"" +
                       Device +
                       "\" priority 0; policy drop;\n"
                       "  }\n"
                       "}\n");
  FCut[Link] = true;
}

void TFaultLab::Mend(TLink Link) {
  // Without a cut there is no table, and nft refuses to delete one that does not exist.
  if (!FCut[Link])
    return;
  const TVethLink &Veth = LinkOf(Link);
  for (const auto &Namespace : {Veth.NamespaceA, Veth.NamespaceB})
    Exec(Namespace, {"nft", "delete", "table", "netdev", CutTable(Veth)});
  FCut[Link] = false;
}

// Family 4 or 6 drops the echoes of that family and other values drop both. The input hook sees
// only packets for the router itself, so echoes to the targets are still forwarded and TTL-limited
// probes still get their time-exceeded answers. This concerns the first home router only.
void TFaultLab::DropRouterEchoes(bool Drop, int Family) {
  // Only the on or off state is compared, so to change the family, switch the drop off first and
  // then on again.
  if (Drop == FEchoesDropped)
    return;
  if (Drop)
    Nft(FHome, std::string("table inet vtrnoecho {\n"
                           "  chain in {\n"
                           "    type filter hook input priority 0; policy accept;\n") +
                   (Family == 6 ? "" : "    icmp type echo-request drop\n") +
                   (Family == 4 ? "" : "    icmpv6 type echo-request drop\n") +
                   "  }\n"
                   "}\n");
  else
    Exec(FHome, {"nft", "delete", "table", "inet", "vtrnoecho"});
  FEchoesDropped = Drop;
}

void TFaultLab::StartDns() {
  if (FDnsPid > 0)
    return;
  std::vector<std::string> Args = {"ip",
                                   "netns",
                                   "exec",
                                   FInternet,
                                   "dnsmasq",
                                   "--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--no-poll",
                                   "--bind-interfaces",
                                   "--listen-address=" + DnsServer(),
                                   "--address=/example.test/" + std::string(FirstTarget4),
                                   "--pid-file",
                                   "--user=root",
                                   "--group=root",
                                   "--cache-size=0",
                                   "--log-facility=" + FDir + "/dnsmasq.log"};
  // posix_spawn wants pointers to writable text and a null at the end. They point into Args, which
  // must stay unchanged until the spawn.
  std::vector<char *> Argv;
  for (auto &Arg : Args)
    Argv.push_back(Arg.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  const std::string Output = FDir + "/dnsmasq.out";
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, Output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in order: standard output is opened on the file first, so that standard error
  // then becomes a copy of it.
  posix_spawn_file_actions_adddup2(&Actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t Pid = -1;
  int Error = posix_spawnp(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Error != 0)
    throw ENetLabError(std::string("dnsmasq: ") + std::strerror(Error));
  // "ip netns exec" replaces itself with the program and dnsmasq stays in the foreground, so this
  // is the server's own process and can be signalled and waited for. It is stored before the wait
  // below, so that StopDns can end the server if that wait throws.
  FDnsPid = Pid;
  // Ready once its socket is bound; a hang guard, dnsmasq binds within milliseconds.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // ss prints no header here, so empty output means that no UDP socket is bound to port 53 yet.
  while (Exec(FInternet, {"ss", "-Hlun", "sport = :53"}).empty()) {
    int Status = 0;
    if (::waitpid(FDnsPid, &Status, WNOHANG) == FDnsPid) {
      // waitpid has already collected the process, so StopDns must not signal or wait for this
      // number again.
      FDnsPid = -1;
      throw ENetLabError("dnsmasq ended at its start");
    }
    if (std::chrono::steady_clock::now() > Deadline)
      throw ENetLabError("dnsmasq did not bind its port");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TFaultLab::StopDns() {
  if (FDnsPid <= 0)
    return;
  ::kill(FDnsPid, SIGTERM);
  int Status = 0;
  // A signal can interrupt the wait; trying again makes sure the process is collected.
  while (::waitpid(FDnsPid, &Status, 0) < 0 && errno == EINTR) {
  }
  FDnsPid = -1;
}

void TFaultLab::AddSecondRouter() {
  // FHome2 is empty until the router is made, so Cut and UseRouter can both call this without
  // building it twice.
  if (!FHome2.empty())
    return;
  FHome2 = FLab.AddNamespace("home2");
  NoAddressDetection(FHome2);
  FAgentHome2 = FLab.Connect(
      FAgent, FHome2, {"192.168.78.2/24", "192.168.78.1/24", "fd77:77:2::2/64", "fd77:77:2::1/64"});
  FHome2Provider = FLab.Connect(
      FHome2, FProvider,
      {"100.64.78.2/24", "100.64.78.1/24", "2001:db8:77:3::2/64", "2001:db8:77:3::1/64"});
  // Masquerading gives the agent's traffic this router's own outer address, so the provider's
  // replies come back through it and not through the first router.
  MakeRouter(FHome2, FHome2Provider.DeviceA);
  Exec(FHome2, {"ip", "route", "add", "default", "via", FHome2Provider.AddressB4});
  Exec(FHome2, {"ip", "-6", "route", "add", "default", "via", FHome2Provider.AddressB6});
}

// 2 selects the second router and any other value the first. "replace" puts the new default route
// in the place of the old one, where "add" would fail because one exists. Both families move, one
// after the other.
void TFaultLab::UseRouter(int Router) {
  if (Router == 2)
    AddSecondRouter();
  const TVethLink &Lan = Router == 2 ? FAgentHome2 : FAgentHome;
  Exec(FAgent, {"ip", "route", "replace", "default", "via", Lan.AddressB4});
  Exec(FAgent, {"ip", "-6", "route", "replace", "default", "via", Lan.AddressB6});
}
