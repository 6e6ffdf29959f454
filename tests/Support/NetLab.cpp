/*
 * Builds small networks out of namespaces and veth pairs by running ip, tc and sysctl, and answers
 * pings in them under a test's control. TNetLab makes the namespaces and deletes them at the end,
 * while TNetNsScope moves just the calling thread into one. TIcmpResponder opens its sockets
 * inside such a scope and then serves them from a thread of its own. The test and that thread
 * share the script, the default action and the delays under FLock; the queue of pending answers is
 * used by the thread alone.
 */
#include "NetLab.h"

#include "IPUtil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

extern char **environ;

namespace {

// Names look like "vtrlab-1234-0-home": prefix, process id, running number, tag.
// RemoveStaleNamespaces reads the process id right after the prefix, so the two must keep that
// order.
constexpr const char *NamespacePrefix = "vtrlab-";
constexpr const char *NamespaceDir = "/run/netns";

std::string JoinArgs(const std::vector<std::string> &Argv) {
  std::string Text;
  for (const auto &Arg : Argv)
    Text += (Text.empty() ? "" : " ") + Arg;
  return Text;
}

int64_t Now(clockid_t Clock) {
  timespec Time{};
  clock_gettime(Clock, &Time);
  return static_cast<int64_t>(Time.tv_sec) * 1000000000 + Time.tv_nsec;
}

// The checksum is computed over the message with its own field at zero, so a copied request's old
// value is cleared first. Only IPv4 messages need this; for raw ICMPv6 sockets the kernel fills
// the checksum in.
void SetChecksum(std::vector<uint8_t> &Icmp) {
  Icmp[2] = Icmp[3] = 0;
  uint16_t Sum = InternetChecksum(Icmp.data(), Icmp.size());
  std::memcpy(&Icmp[2], &Sum, sizeof(Sum));
}

// Reads errno, so call it before any other call that may change it.
std::string ErrorText(const std::string &What) {
  return What + ": " + std::strerror(errno);
}

} // namespace

// Runs a program found through PATH and returns its standard output and error output mixed, in the
// order written. A failed start, a signal or an exit status other than 0 throws, with the output
// in the message for the last two. Argv must hold at least the program's name.
std::string RunCommand(const std::vector<std::string> &Argv) {
  int Pipe[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies that dup2 makes on
  // the two outputs don't have the flag and stay open.
  if (::pipe2(Pipe, O_CLOEXEC) != 0)
    throw ENetLabError(ErrorText("pipe"));
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDERR_FILENO);
  std::vector<char *> Args;
  for (const auto &Arg : Argv)
    Args.push_back(const_cast<char *>(Arg.c_str()));
  Args.push_back(nullptr);
  pid_t Child = -1;
  int Error = posix_spawnp(&Child, Args[0], &Actions, nullptr, Args.data(), environ);
  // The parent's write end is closed next, since read would never report the end of the output
  // while it is open.
  posix_spawn_file_actions_destroy(&Actions);
  ::close(Pipe[1]);
  if (Error != 0) {
    ::close(Pipe[0]);
    throw ENetLabError(JoinArgs(Argv) + ": " + std::strerror(Error));
  }
  std::string Output;
  char Buffer[4096];
  // Reads to the end before waitpid, because a child that fills the pipe would block and never
  // exit. The end comes when the last holder of the write end closes it, including a background
  // process that inherited it.
  for (;;) {
    ssize_t Got = ::read(Pipe[0], Buffer, sizeof(Buffer));
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got <= 0)
      break;
    Output.append(Buffer, static_cast<size_t>(Got));
  }
  ::close(Pipe[0]);
  int Status = 0;
  while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    throw ENetLabError(JoinArgs(Argv) + " failed: " + Output);
  return Output;
}

// ---- TNetLab ----

TNetLab::TNetLab() {
  if (!Available())
    throw ENetLabError("the network lab needs root and the ip tool");
  RemoveStaleNamespaces();
}

TNetLab::~TNetLab() {
  // Newest first. An exception must not leave a destructor, so a failed deletion doesn't stop the
  // others.
  for (auto It = FNamespaces.rbegin(); It != FNamespaces.rend(); ++It) {
    try {
      RunCommand({"ip", "netns", "del", *It});
    } catch (const ENetLabError &) {
      // Already gone; nothing else to clean.
    }
  }
}

bool TNetLab::Available() {
  if (::geteuid() != 0)
    return false;
  try {
    RunCommand({"ip", "netns", "list"});
    return true;
  } catch (const ENetLabError &) {
    return false;
  }
}

// A lab process that crashed cannot clean up; its namespaces carry its pid.
void TNetLab::RemoveStaleNamespaces() {
  DIR *Dir = ::opendir(NamespaceDir);
  if (!Dir)
    return;
  // Names are collected first, so that the directory doesn't change while it is being read.
  std::vector<std::string> Stale;
  while (dirent *Entry = ::readdir(Dir)) {
    std::string Name = Entry->d_name;
    if (Name.rfind(NamespacePrefix, 0) != 0)
      continue;
    // atoi stops at the next dash, so "vtrlab-1234-0-home" gives 1234. A name without a number
    // gives 0 and is left alone.
    pid_t Owner = static_cast<pid_t>(std::atoi(Name.c_str() + std::strlen(NamespacePrefix)));
    // Signal 0 only asks whether the process exists. ESRCH alone means that it is gone, so the
    // namespaces of labs that still run, this process's own included, stay.
    if (Owner > 0 && ::kill(Owner, 0) != 0 && errno == ESRCH)
      Stale.push_back(Name);
  }
  ::closedir(Dir);
  for (const auto &Name : Stale) {
    try {
      // A program the dead process started there (a lab's DNS server) would keep the
      // namespace alive after its name is gone.
      std::istringstream Pids(RunCommand({"ip", "netns", "pids", Name}));
      // Skips 0, which would make kill signal the caller's own process group, and 1, which is
      // init.
      for (pid_t Pid; Pids >> Pid;)
        if (Pid > 1)
          ::kill(Pid, SIGKILL);
      RunCommand({"ip", "netns", "del", Name});
    } catch (const ENetLabError &) {
      // Another lab removed it first.
    }
  }
}

std::string TNetLab::AddNamespace(const std::string &Tag) {
  // Numbered across the process: two labs of one process side by side.
  static std::atomic<int> Next{0};
  std::string Name = std::string(NamespacePrefix) + std::to_string(::getpid()) + "-" +
                     std::to_string(Next++) + "-" + Tag;
  RunCommand({"ip", "netns", "add", Name});
  // Noted as soon as it exists, so the destructor also removes it when the next command fails. The
  // loopback device of a new namespace starts out down.
  FNamespaces.push_back(Name);
  RunCommand({"ip", "-n", Name, "link", "set", "lo", "up"});
  return Name;
}

TVethLink TNetLab::Connect(const std::string &NamespaceA, const std::string &NamespaceB) {
  const std::string Net = std::to_string(FNextLink);
  return Connect(NamespaceA, NamespaceB,
                 {"10.77." + Net + ".1/24", "10.77." + Net + ".2/24", "fd00:77:" + Net + "::1/64",
                  "fd00:77:" + Net + "::2/64"});
}

TVethLink TNetLab::Connect(const std::string &NamespaceA, const std::string &NamespaceB,
                           const TLinkAddresses &Addresses) {
  auto WithoutPrefix = [](const std::string &Address) {
    return Address.substr(0, Address.find('/'));
  };
  int N = FNextLink++;
  TVethLink Link;
  Link.NamespaceA = NamespaceA;
  Link.NamespaceB = NamespaceB;
  Link.DeviceA = "veth" + std::to_string(N) + "a";
  Link.DeviceB = "veth" + std::to_string(N) + "b";
  Link.AddressA4 = WithoutPrefix(Addresses.A4);
  Link.AddressB4 = WithoutPrefix(Addresses.B4);
  Link.AddressA6 = WithoutPrefix(Addresses.A6);
  Link.AddressB6 = WithoutPrefix(Addresses.B6);
  // One command makes both ends directly in their namespaces, so neither device shows up in the
  // caller's own.
  RunCommand({"ip", "-n", NamespaceA, "link", "add", Link.DeviceA, "type", "veth", "peer", "name",
              Link.DeviceB, "netns", NamespaceB});
  AddAddress(NamespaceA, Link.DeviceA, Addresses.A4);
  AddAddress(NamespaceA, Link.DeviceA, Addresses.A6);
  AddAddress(NamespaceB, Link.DeviceB, Addresses.B4);
  AddAddress(NamespaceB, Link.DeviceB, Addresses.B6);
  RunCommand({"ip", "-n", NamespaceA, "link", "set", Link.DeviceA, "up"});
  RunCommand({"ip", "-n", NamespaceB, "link", "set", Link.DeviceB, "up"});
  // A veth end has a carrier only when its peer is up as well, so the waiting starts after both
  // were set up.
  WaitUntilUp(NamespaceA, Link.DeviceA);
  WaitUntilUp(NamespaceB, Link.DeviceB);
  return Link;
}

// The kernel applies a carrier change with a delay of up to a second (linkwatch);
// until then the device has no queue and drops what is sent, which would show as
// a lost first echo.
void TNetLab::WaitUntilUp(const std::string &Namespace, const std::string &Device) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (
      RunCommand({"ip", "-n", Namespace, "-o", "link", "show", "dev", Device}).find("state UP") ==
      std::string::npos) {
    if (std::chrono::steady_clock::now() > Deadline)
      throw ENetLabError(Device + " in " + Namespace + " did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TNetLab::AddAddress(const std::string &Namespace, const std::string &Device,
                         const std::string &AddressWithPrefix) {
  std::vector<std::string> Argv{"ip",  "-n",  Namespace, "addr", "add", AddressWithPrefix,
                                "dev", Device};
  // Duplicate address detection would leave an IPv6 address tentative at first, and packets could
  // not use it as their source yet.
  if (AddressWithPrefix.find(':') != std::string::npos)
    Argv.push_back("nodad");
  RunCommand(Argv);
}

std::string TNetLab::Exec(const std::string &Namespace, const std::vector<std::string> &Argv) {
  std::vector<std::string> Full{"ip", "netns", "exec", Namespace};
  Full.insert(Full.end(), Argv.begin(), Argv.end());
  return RunCommand(Full);
}

void TNetLab::Sysctl(const std::string &Namespace, const std::string &Key,
                     const std::string &Value) {
  Exec(Namespace, {"sysctl", "-q", "-w", Key + "=" + Value});
}

void TNetLab::ShapeTbf(const std::string &Namespace, const std::string &Device, uint64_t RateBits,
                       uint32_t BurstBytes, std::chrono::milliseconds Latency) {
  // The default burst is what the rate sends in 1/250 s, but at least 16384 bytes: 100 Mbit/s
  // gives 100000000 / 8 / 250 = 50000, while 10 Mbit/s would give 5000 and is raised to 16384.
  if (BurstBytes == 0)
    BurstBytes = std::max<uint32_t>(16384, static_cast<uint32_t>(RateBits / 8 / 250));
  RunCommand({"tc", "-n", Namespace, "qdisc", "replace", "dev", Device, "root", "tbf", "rate",
              std::to_string(RateBits) + "bit", "burst", std::to_string(BurstBytes), "latency",
              std::to_string(Latency.count()) + "ms"});
}

void TNetLab::ShapeHtb(const std::string &Namespace, const std::string &Device, uint64_t RateBits) {
  std::string Rate = std::to_string(RateBits) + "bit";
  // Unclassified traffic goes to class 10, and as no filters are set here, that is where it all
  // goes. The qdisc must exist before its class can be added, and equal rate and ceil fix the
  // speed.
  RunCommand({"tc", "-n", Namespace, "qdisc", "replace", "dev", Device, "root", "handle",
              "1:", "htb", "default", "10"});
  RunCommand({"tc", "-n", Namespace, "class", "replace", "dev", Device, "parent", "1:", "classid",
              "1:10", "htb", "rate", Rate, "ceil", Rate});
}

void TNetLab::ClearShaping(const std::string &Namespace, const std::string &Device) {
  try {
    RunCommand({"tc", "-n", Namespace, "qdisc", "del", "dev", Device, "root"});
  } catch (const ENetLabError &) {
    // No qdisc was set.
  }
}

// ---- TNetNsScope ----

TNetNsScope::TNetNsScope(const std::string &Namespace) {
  // Network namespaces belong to threads, so thread-self is opened; /proc/self would show the main
  // thread's. The descriptor is the way back for the destructor, which must run on the same
  // thread.
  FPrevious = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (FPrevious < 0)
    throw ENetLabError(ErrorText("open own network namespace"));
  std::string Path = std::string(NamespaceDir) + "/" + Namespace;
  int Target = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Target < 0 || ::setns(Target, CLONE_NEWNET) != 0) {
    // The text is built before the descriptors are closed, since close may change errno.
    std::string Message = ErrorText("enter " + Path);
    if (Target >= 0)
      ::close(Target);
    ::close(FPrevious);
    throw ENetLabError(Message);
  }
  ::close(Target);
}

TNetNsScope::~TNetNsScope() {
  // Leaving cannot fail for a namespace we were in a moment ago; a thread left
  // in the lab's namespace would be a silent error, so stop loudly.
  if (::setns(FPrevious, CLONE_NEWNET) != 0)
    std::abort();
  ::close(FPrevious);
}

// ---- TIcmpResponder ----

TIcmpResponder::TIcmpResponder(const std::string &Namespace) {
  // Silences the kernel's own echo replies, which would otherwise reach the sender beside the
  // scripted ones. The setting stays in the namespace after the responder has ended.
  RunCommand({"ip", "netns", "exec", Namespace, "sysctl", "-q", "-w",
              "net.ipv4.icmp_echo_ignore_all=1", "net.ipv6.icmp.echo_ignore_all=1"});
  {
    // Sockets stay in the namespace where they were opened, so the thread that serves them later
    // needs no scope.
    TNetNsScope In(Namespace);
    FSocket4 = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    FSocket6 = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  }
  FStop = ::eventfd(0, EFD_CLOEXEC);
  if (FSocket4 < 0 || FSocket6 < 0 || FStop < 0) {
    std::string Message = ErrorText("ICMP responder sockets");
    for (int Fd : {FSocket4, FSocket6, FStop})
      if (Fd >= 0)
        ::close(Fd);
    throw ENetLabError(Message);
  }
  int On = 1;
  // Bits set in this mask are blocked, so inverting the echo request's bit lets only that type in.
  // The IPv6 filter does the same by blocking all types and then passing one.
  icmp_filter Filter{~(1u << ICMP_ECHO)};
  ::setsockopt(FSocket4, SOL_RAW, ICMP_FILTER, &Filter, sizeof(Filter));
  ::setsockopt(FSocket4, SOL_SOCKET, SO_TIMESTAMPNS, &On, sizeof(On));
  icmp6_filter Filter6;
  ICMP6_FILTER_SETBLOCKALL(&Filter6);
  ICMP6_FILTER_SETPASS(ICMP6_ECHO_REQUEST, &Filter6);
  ::setsockopt(FSocket6, IPPROTO_ICMPV6, ICMP6_FILTER, &Filter6, sizeof(Filter6));
  ::setsockopt(FSocket6, SOL_SOCKET, SO_TIMESTAMPNS, &On, sizeof(On));
  ::setsockopt(FSocket6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &On, sizeof(On));
  // Started last, so that the thread finds the sockets open and their filters and timestamps
  // switched on.
  FThread = std::thread([this] { Run(); });
}

// The write wakes the thread from ppoll, and the join comes before the closing so that no
// descriptor disappears while in use. Answers still waiting for their time are not sent.
TIcmpResponder::~TIcmpResponder() {
  uint64_t One = 1;
  (void)::write(FStop, &One, sizeof(One));
  FThread.join();
  for (int Fd : {FSocket4, FSocket6, FStop})
    ::close(Fd);
}

void TIcmpResponder::SetDefault(const TIcmpAction &Action) {
  std::lock_guard Guard(FLock);
  FDefault = Action;
}

// Replaces what is left of an earlier script. Each request then takes one action, and the default
// applies once the script is used up.
void TIcmpResponder::Script(const std::vector<TIcmpAction> &Actions) {
  std::lock_guard Guard(FLock);
  FScript.assign(Actions.begin(), Actions.end());
}

TIcmpAction TIcmpResponder::NextAction() {
  std::lock_guard Guard(FLock);
  if (FScript.empty())
    return FDefault;
  TIcmpAction Action = FScript.front();
  FScript.pop_front();
  return Action;
}

void TIcmpResponder::Run() {
  // Answers must leave on time even on a busy machine: real-time priority and no
  // timer slack (both need root, which the lab has; without them it still works).
  sched_param Priority{};
  Priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &Priority);
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  for (;;) {
    // Only the sign counts: negative means nothing is pending and ppoll waits without limit,
    // otherwise Wait holds the time until the earliest answer.
    int Timeout = -1;
    timespec Wait{};
    if (!FPending.empty()) {
      int64_t Due =
          std::min_element(FPending.begin(), FPending.end(),
                           [](const TPending &A, const TPending &B) { return A.DueNs < B.DueNs; })
              ->DueNs;
      // An overdue answer gives 0, because ppoll rejects a negative time and the thread would end
      // on that error. 1500000000 ns left become 1 s and 500000000 ns.
      int64_t Left = std::max<int64_t>(0, Due - Now(CLOCK_MONOTONIC));
      Wait = {static_cast<time_t>(Left / 1000000000), static_cast<long>(Left % 1000000000)};
      Timeout = 0;
    }
    pollfd Polls[3] = {{FStop, POLLIN, 0}, {FSocket4, POLLIN, 0}, {FSocket6, POLLIN, 0}};
    int Ready = ::ppoll(Polls, 3, Timeout < 0 ? nullptr : &Wait, nullptr);
    // After an interruption the revents are still the zeros set above, so the pass only sends what
    // is due and the loop goes on.
    if (Ready < 0 && errno != EINTR)
      return;
    if (Polls[0].revents)
      return;
    if (Polls[1].revents & POLLIN)
      HandleRequest(FSocket4, false);
    if (Polls[2].revents & POLLIN)
      HandleRequest(FSocket6, true);
    // Runs after the sockets were read, so an answer without delay leaves in the same pass as its
    // request.
    SendDue();
  }
}

namespace {

// An error message quoting Quoted (an IPv4 datagram, or for IPv6 the packet
// rebuilt from its header fields); RFC 792 / RFC 4443 layout.
std::vector<uint8_t> ErrorMessage(bool V6, const std::vector<uint8_t> &Quoted) {
  std::vector<uint8_t> Message(8 + Quoted.size(), 0);
  Message[0] = V6 ? ICMP6_DST_UNREACH : ICMP_DEST_UNREACH;
  Message[1] = V6 ? ICMP6_DST_UNREACH_ADDR : ICMP_HOST_UNREACH;
  std::copy(Quoted.begin(), Quoted.end(), Message.begin() + 8);
  if (!V6)
    SetChecksum(Message);
  return Message;
}

// Builds the 40-byte header that a raw ICMPv6 socket doesn't deliver. The payload length is stored
// high byte first, so 300 becomes 1 and 44. The hop limit is a fixed 64, not the one received.
std::vector<uint8_t> Ip6Header(const in6_addr &Source, const in6_addr &Destination,
                               size_t PayloadSize) {
  std::vector<uint8_t> Header(40, 0);
  Header[0] = 0x60;
  Header[4] = static_cast<uint8_t>(PayloadSize >> 8);
  Header[5] = static_cast<uint8_t>(PayloadSize);
  Header[6] = IPPROTO_ICMPV6;
  Header[7] = 64;
  std::memcpy(&Header[8], &Source, 16);
  std::memcpy(&Header[24], &Destination, 16);
  return Header;
}

} // namespace

// Takes one packet, picks its action and queues the answers without sending them. Further packets
// make the next ppoll return at once.
void TIcmpResponder::HandleRequest(int Fd, bool V6) {
  uint8_t Buffer[4096];
  sockaddr_storage From{};
  iovec Vector{Buffer, sizeof(Buffer)};
  alignas(cmsghdr) uint8_t Control[512];
  msghdr Message{};
  Message.msg_name = &From;
  Message.msg_namelen = sizeof(From);
  Message.msg_iov = &Vector;
  Message.msg_iovlen = 1;
  Message.msg_control = Control;
  Message.msg_controllen = sizeof(Control);
  ssize_t Size = ::recvmsg(Fd, &Message, MSG_DONTWAIT);
  if (Size <= 0)
    return;
  // Used only when the kernel's timestamp is absent from the control data; the stamp excludes the
  // time the thread took to wake up.
  int64_t ReceivedNs = Now(CLOCK_REALTIME);
  in6_addr LocalAddress6{};
  for (cmsghdr *C = CMSG_FIRSTHDR(&Message); C; C = CMSG_NXTHDR(&Message, C)) {
    if (C->cmsg_level == SOL_SOCKET && C->cmsg_type == SCM_TIMESTAMPNS) {
      timespec Stamp;
      std::memcpy(&Stamp, CMSG_DATA(C), sizeof(Stamp));
      ReceivedNs = static_cast<int64_t>(Stamp.tv_sec) * 1000000000 + Stamp.tv_nsec;
    } else if (C->cmsg_level == IPPROTO_IPV6 && C->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo Info;
      std::memcpy(&Info, CMSG_DATA(C), sizeof(Info));
      LocalAddress6 = Info.ipi6_addr;
    }
  }
  // The request as the ICMP message, and the datagram to quote in an error.
  std::vector<uint8_t> Request, Quoted;
  if (V6) {
    Request.assign(Buffer, Buffer + Size);
    if (Request.size() < 8 || Request[0] != ICMP6_ECHO_REQUEST)
      return;
    const auto &Source = reinterpret_cast<const sockaddr_in6 &>(From).sin6_addr;
    Quoted = Ip6Header(Source, LocalAddress6, Request.size());
    Quoted.insert(Quoted.end(), Request.begin(), Request.end());
  } else {
    // Raw IPv4 sockets deliver the IP header too. Its low four bits count 32-bit words, so 0x45
    // means 5 * 4 = 20 bytes, and 8 more are needed for the ICMP header.
    size_t HeaderSize = (Buffer[0] & 0x0F) * 4u;
    if (static_cast<size_t>(Size) < HeaderSize + 8 || Buffer[HeaderSize] != ICMP_ECHO)
      return;
    Request.assign(Buffer + HeaderSize, Buffer + Size);
    Quoted.assign(Buffer, Buffer + Size);
  }
  FRequests.fetch_add(1);
  constexpr int64_t LateNs = 1000000;
  if (Now(CLOCK_REALTIME) - ReceivedNs >= LateNs)
    FLateRequests.fetch_add(1);
  size_t Index;
  {
    // Every valid request gets a slot, in order of arrival. It stays at -1 when the request is
    // dropped or answered with an error, and entries are only appended, so Index remains right.
    std::lock_guard Guard(FLock);
    Index = FAnswerDelaysUs.size();
    FAnswerDelaysUs.push_back(-1);
  }
  TIcmpAction Action = NextAction();
  if (Action.Kind == TIcmpAction::akDrop)
    return;

  // Moves the receipt time from the wall clock to the monotonic clock by subtracting the packet's
  // age: received 300 us ago at monotonic 5000000 us gives 4999700 us. The delay therefore counts
  // from the receipt, not from this point.
  int64_t ReceivedMonotonicNs = Now(CLOCK_MONOTONIC) - (Now(CLOCK_REALTIME) - ReceivedNs);
  int64_t DueNs = ReceivedMonotonicNs + std::chrono::nanoseconds(Action.Delay).count();
  in_addr LocalAddress4{};
  if (!V6)
    std::memcpy(&LocalAddress4, &Buffer[16], sizeof(LocalAddress4));
  auto Queue = [&](std::vector<uint8_t> Packet, bool IsReply = false) {
    FPending.push_back({DueNs, Fd, V6, From, LocalAddress4, LocalAddress6, std::move(Packet),
                        IsReply, Index, ReceivedMonotonicNs});
  };
  // An echo reply is the request with another type, so identifier, sequence number and data come
  // back unchanged.
  std::vector<uint8_t> Reply = Request;
  Reply[0] = V6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY;
  if (!V6)
    SetChecksum(Reply);

  // Queues three messages that a correct pinger must ignore: a reply with another identifier, one
  // with another sequence number, and an error that quotes another identifier. In the ICMP header
  // bytes 4 and 5 are the identifier and 6 and 7 the sequence number. They share the due time of
  // the true answer and stand before it in the queue.
  if (Action.ForeignFirst) {
    std::vector<uint8_t> OtherId = Reply, OtherSeq = Reply;
    OtherId[4] ^= 0x55;
    OtherSeq[7] ^= 0x01;
    std::vector<uint8_t> OtherQuoted = Quoted;
    size_t EchoOffset = V6 ? 40 : (Quoted[0] & 0x0F) * 4u;
    OtherQuoted[EchoOffset + 4] ^= 0x55;
    if (!V6) {
      SetChecksum(OtherId);
      SetChecksum(OtherSeq);
    }
    Queue(OtherId);
    Queue(OtherSeq);
    Queue(ErrorMessage(V6, OtherQuoted));
  }
  if (Action.Kind == TIcmpAction::akUnreachable)
    Queue(ErrorMessage(V6, Quoted));
  else
    Queue(std::move(Reply), true);
}

std::vector<int64_t> TIcmpResponder::AnswerDelaysUs() const {
  std::lock_guard Guard(FLock);
  return FAnswerDelaysUs;
}

// Moves the due answers out of the queue, sorts them by time and sends them. The sort is stable
// too, so messages of one request keep their order and foreign ones go out first.
void TIcmpResponder::SendDue() {
  int64_t NowNs = Now(CLOCK_MONOTONIC);
  // Keep the order in which answers were queued among those that are due.
  auto Due = std::stable_partition(FPending.begin(), FPending.end(),
                                   [&](const TPending &P) { return P.DueNs <= NowNs; });
  std::vector<TPending> Sending(std::make_move_iterator(FPending.begin()),
                                std::make_move_iterator(Due));
  FPending.erase(FPending.begin(), Due);
  std::stable_sort(Sending.begin(), Sending.end(),
                   [](const TPending &A, const TPending &B) { return A.DueNs < B.DueNs; });
  for (auto &P : Sending) {
    // Answer from the address that was pinged, as a host with several addresses does.
    iovec Vector{P.Packet.data(), P.Packet.size()};
    // Large enough for the bigger IPv6 structure; msg_controllen is set below to the size that the
    // family in use really needs.
    alignas(cmsghdr) uint8_t Control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr Message{};
    Message.msg_name = &P.To;
    Message.msg_namelen = P.V6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    Message.msg_iov = &Vector;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    cmsghdr *C = reinterpret_cast<cmsghdr *>(Control);
    if (P.V6) {
      in6_pktinfo Info{};
      Info.ipi6_addr = P.Local6;
      C->cmsg_level = IPPROTO_IPV6;
      C->cmsg_type = IPV6_PKTINFO;
      C->cmsg_len = CMSG_LEN(sizeof(Info));
      std::memcpy(CMSG_DATA(C), &Info, sizeof(Info));
      Message.msg_controllen = CMSG_SPACE(sizeof(Info));
    } else {
      in_pktinfo Info{};
      // On sending, this field chooses the source address. The interface index stays 0, which
      // leaves the route to the kernel.
      Info.ipi_spec_dst = P.Local4;
      C->cmsg_level = IPPROTO_IP;
      C->cmsg_type = IP_PKTINFO;
      C->cmsg_len = CMSG_LEN(sizeof(Info));
      std::memcpy(CMSG_DATA(C), &Info, sizeof(Info));
      Message.msg_controllen = CMSG_SPACE(sizeof(Info));
    }
    // Stamped before the call: on a veth pair the peer may receive the packet
    // before sendmsg returns.
    int64_t SentNs = Now(CLOCK_MONOTONIC);
    if (::sendmsg(P.Fd, &Message, 0) > 0 && P.IsReply) {
      FReplies.fetch_add(1);
      constexpr int64_t LateNs = 1000000;
      if (SentNs - P.DueNs >= LateNs)
        FLateAnswers.fetch_add(1);
      std::lock_guard Guard(FLock);
      // Only true echo replies that were sent reach this. The delay runs from the receipt to just
      // before the send, in whole microseconds: 2500900 ns are stored as 2500.
      FAnswerDelaysUs[P.Request] = (SentNs - P.ReceivedNs) / 1000;
    }
  }
}
