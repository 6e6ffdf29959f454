#pragma once

// A controllable network for tests and benchmarks: network namespaces joined by
// veth pairs, tc shaping (tbf, htb; netem is not available), and an ICMP echo
// responder with scripted delays and drops. Everything needs root; a lab removes
// every namespace it made when it is destroyed, and a new lab also removes the
// namespaces left behind by lab processes that died.
//
// Typical use:
//   TNetLab Lab;
//   auto Link = Lab.Connect(Lab.AddNamespace("cli"), Lab.AddNamespace("srv"));
//   TIcmpResponder Responder(Link.NamespaceB);
//   { TNetNsScope In(Link.NamespaceA); /* sockets and threads made here live in A */ }

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class ENetLabError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Runs a program (no shell) and returns its standard output; throws ENetLabError
// with the command and its error output when it exits with a non-zero status.
std::string RunCommand(const std::vector<std::string> &Argv);

// Addresses with their prefix length ("192.168.77.1/24") for the two ends of a link.
struct TLinkAddresses {
  std::string A4, B4, A6, B6;
};

// One veth pair between two namespaces with an IPv4 /24 and an IPv6 /64 on it.
struct TVethLink {
  std::string NamespaceA, NamespaceB;
  std::string DeviceA, DeviceB;     // the device names inside each namespace
  std::string AddressA4, AddressB4; // "10.77.N.1", "10.77.N.2"
  std::string AddressA6, AddressB6; // "fd00:77:N::1", "fd00:77:N::2"
};

class TNetLab {
public:
  TNetLab();
  ~TNetLab();
  TNetLab(const TNetLab &) = delete;
  TNetLab &operator=(const TNetLab &) = delete;

  // Root, the ip tool and namespace support: what every lab test needs.
  static bool Available();

  // A new namespace "vtrlab-<pid>-<n>-<Tag>" with its loopback up (n counts the
  // process's namespaces, so several labs can live side by side). Returns the name.
  std::string AddNamespace(const std::string &Tag);
  // A veth pair between two namespaces of this lab, both ends up, addresses
  // assigned without duplicate address detection so that IPv6 works at once.
  TVethLink Connect(const std::string &NamespaceA, const std::string &NamespaceB);
  // The same with the caller's addresses in place of the lab's 10.77.N ones (a lab
  // whose hops are told apart by their address ranges).
  TVethLink Connect(const std::string &NamespaceA, const std::string &NamespaceB,
                    const TLinkAddresses &Addresses);
  // Adds a further address to a device (for example a second target).
  void AddAddress(const std::string &Namespace, const std::string &Device,
                  const std::string &AddressWithPrefix);

  // Runs Argv inside the namespace (ip netns exec).
  std::string Exec(const std::string &Namespace, const std::vector<std::string> &Argv);
  void Sysctl(const std::string &Namespace, const std::string &Key, const std::string &Value);

  // Egress shaping of Device: a token bucket (tbf) or a single htb class. Rates in
  // bit/s. The burst of tbf defaults to what the rate needs at HZ=250 and at
  // least 16 kB; Latency bounds the queue.
  void ShapeTbf(const std::string &Namespace, const std::string &Device, uint64_t RateBits,
                uint32_t BurstBytes = 0,
                std::chrono::milliseconds Latency = std::chrono::milliseconds(50));
  void ShapeHtb(const std::string &Namespace, const std::string &Device, uint64_t RateBits);
  void ClearShaping(const std::string &Namespace, const std::string &Device);

  const std::vector<std::string> &Namespaces() const { return FNamespaces; }

private:
  static void RemoveStaleNamespaces();
  static void WaitUntilUp(const std::string &Namespace, const std::string &Device);

  std::vector<std::string> FNamespaces;
  int FNextLink = 0;
};

// Moves the calling thread into a namespace until the scope ends. Sockets created
// and threads started inside the scope stay in that namespace.
class TNetNsScope {
public:
  explicit TNetNsScope(const std::string &Namespace);
  ~TNetNsScope();
  TNetNsScope(const TNetNsScope &) = delete;
  TNetNsScope &operator=(const TNetNsScope &) = delete;

private:
  int FPrevious = -1;
};

// What the responder does with one echo request.
struct TIcmpAction {
  enum TKind { akReply, akDrop, akUnreachable };
  TKind Kind = akReply;
  std::chrono::milliseconds Delay{0}; // counted from the kernel receive time of the request
  // Before the answer, send echo replies with a foreign identifier and a foreign
  // sequence number, and a destination-unreachable about a foreign echo request.
  bool ForeignFirst = false;

  static TIcmpAction Reply(int DelayMs) {
    return {akReply, std::chrono::milliseconds(DelayMs), false};
  }
  static TIcmpAction Drop() { return {akDrop, {}, false}; }
  static TIcmpAction Unreachable() { return {akUnreachable, {}, false}; }
};

// Answers ICMP and ICMPv6 echo requests in a namespace in place of the kernel
// (whose echo answers it switches off there). Scripted actions are taken in the
// order requests arrive; when the script is empty the default action applies.
class TIcmpResponder {
public:
  explicit TIcmpResponder(const std::string &Namespace);
  ~TIcmpResponder();
  TIcmpResponder(const TIcmpResponder &) = delete;
  TIcmpResponder &operator=(const TIcmpResponder &) = delete;

  void SetDefault(const TIcmpAction &Action);
  void Script(const std::vector<TIcmpAction> &Actions);
  int Requests() const { return FRequests.load(); }
  int Replies() const { return FReplies.load(); }
  // Requests that reached the responder 1 ms or more after the kernel stamped them,
  // or whose answer left 1 ms or more after its time: delays of a busy machine
  // (deferred softirq work, scheduling) that a pinger rightly measures.
  int LateRequests() const { return FLateRequests.load(); }
  int LateAnswers() const { return FLateAnswers.load(); }
  // For each request in the order of arrival, how long after the kernel received
  // it its answer left, in microseconds; -1 while it has none (dropped, or not
  // sent yet). The delay a pinger should see, whatever the script asked for.
  std::vector<int64_t> AnswerDelaysUs() const;

private:
  // An answer waiting for its time.
  struct TPending {
    int64_t DueNs; // CLOCK_MONOTONIC
    int Fd;
    bool V6;
    sockaddr_storage To;
    in_addr Local4; // the address the request was sent to: the answer's source
    in6_addr Local6;
    std::vector<uint8_t> Packet; // ICMP message (IPv4: with its checksum)
    bool IsReply;                // the answer itself, not a foreign decoy
    size_t Request;              // its index in FAnswerDelaysUs
    int64_t ReceivedNs;          // CLOCK_MONOTONIC
  };
  void Run();
  TIcmpAction NextAction();
  void HandleRequest(int Fd, bool V6);
  void SendDue();

  int FSocket4 = -1;
  int FSocket6 = -1;
  int FStop = -1;
  mutable std::mutex FLock;
  std::deque<TIcmpAction> FScript;
  std::vector<int64_t> FAnswerDelaysUs;
  TIcmpAction FDefault;
  std::vector<TPending> FPending; // responder thread only
  std::atomic<int> FRequests{0};
  std::atomic<int> FReplies{0};
  std::atomic<int> FLateRequests{0};
  std::atomic<int> FLateAnswers{0};
  std::thread FThread;
};
