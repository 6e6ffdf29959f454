#pragma once

// What one client on the network may cost the command server: time budgets for
// a request and an idle connection, connection counts per address and in all,
// the largest body, and the growing wait after failed logins.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

struct TAgentConfig;

struct TServerLimits {
  // A request (head and body, and the TLS handshake) must arrive whole this long
  // after its first byte.
  std::chrono::milliseconds RequestTimeout{10000};
  // An answer the client does not take in this long ends the connection.
  std::chrono::milliseconds WriteTimeout{10000};
  // A kept-alive connection without a request for this long is closed.
  std::chrono::milliseconds IdleTimeout{60000};
  // The wait after an address's first failed login; it doubles with every further
  // failure up to LoginDelayMax, and a successful login ends it.
  std::chrono::milliseconds LoginDelay{1000};
  std::chrono::milliseconds LoginDelayMax{60000};
  // Failed logins of one address are written to the journal once per interval.
  std::chrono::milliseconds LoginLogInterval{60000};
  // The refusal of a remote login while no password is set, once per address.
  std::chrono::milliseconds RemoteRefusalLogInterval{3600000};
  int ConnectionsPerAddress = 16;
  int Connections = 256;
  // Of Connections, this many are kept for trusted addresses (loopback and those
  // that logged in during the last hour): others may hold the rest only.
  int TrustedConnections = 64;
  // Login checks of untrusted addresses: at most this many at once, and at most
  // LoginRate per second for the whole server (a burst of as many).
  int ConcurrentChecks = 2;
  double LoginRate = 4;
  // A request head (request line and header lines) larger than this, or with more
  // header lines, gets 431 and ends the connection.
  size_t MaxHeadSize = 64 * 1024;
  int MaxHeaderLines = 100;
  // Larger bodies get 413 before a byte of them is read. The largest command a
  // console sends (a list of 1 000 alerts) is far smaller.
  size_t MaxBodySize = 1024 * 1024;

  static TServerLimits FromConfig(const TAgentConfig &Config);
};

// The address as a client's own: "::ffff:10.0.0.1" becomes "10.0.0.1".
std::string PlainAddress(const std::string &Address);
// 127.0.0.0/8 and ::1, also IPv4-mapped.
bool IsLoopbackAddress(const std::string &Address);

// Open connections per address, refusing one more than the limit.
class TAddressCounter {
public:
  explicit TAddressCounter(int MaxPerAddress) : FMax(MaxPerAddress) {}
  bool TryAdd(const std::string &Address);
  void Remove(const std::string &Address);

private:
  int FMax;
  std::mutex FMutex;
  std::map<std::string, int> FCount;
};

// Lets one report per key through per interval and counts what it held back, so
// that a flood from one address makes one journal line per interval, not one per
// attempt.
class TReportGate {
public:
  // True when Key may be reported now; Held then gets the occurrences held back
  // since its last report (this one not included).
  bool Pass(const std::string &Key, std::chrono::milliseconds Interval, int &Held);

private:
  struct TEntry {
    std::chrono::steady_clock::time_point Last;
    int Held = 0;
  };
  std::mutex FMutex;
  std::map<std::string, TEntry> FEntries;
};

// The growing wait between the login attempts of one address. Attempts of one
// address are checked one after another, each after the wait its failures earned,
// however many connections it opens. Attempts of untrusted addresses (neither
// loopback nor logged in during the last hour) also wait for one of the few check
// slots and for the server's login rate, so that many addresses guessing together
// get no more guesses than one. Every wait ends early when its connection is
// evicted (see Wake).
class TLoginThrottle {
public:
  explicit TLoginThrottle(const TServerLimits &Limits);

  // Waits until Address may have its next attempt checked. False when the server
  // stops or Cancelled is set meanwhile (Wake must follow setting it).
  bool WaitTurn(const std::string &Address, const std::atomic<bool> &Cancelled);
  // The attempt that WaitTurn admitted failed: the next one waits longer.
  void Failed(const std::string &Address);
  // The attempt succeeded: Address is trusted for the next hour.
  void Succeeded(const std::string &Address);
  // The admitted attempt ended without a decision (an error while checking).
  void Release(const std::string &Address);
  // Loopback, or a successful login within the last hour.
  bool Trusted(const std::string &Address);
  // The wait Address's next attempt would get now (for tests and the benchmark).
  std::chrono::milliseconds CurrentDelay(const std::string &Address);
  // Lets every wait look at its Cancelled flag again.
  void Wake();
  // Ends every wait; later ones return false at once.
  void Stop();

private:
  using TClock = std::chrono::steady_clock;
  struct TEntry {
    int Failures = 0;
    TClock::time_point NextTurn;
    bool Busy = false;      // an admitted attempt of this address is being checked
    bool HoldsSlot = false; // ... and holds one of the check slots
  };
  std::chrono::milliseconds DelayAfter(int Failures) const;
  void Forget(TClock::time_point Now);
  bool TrustedLocked(const std::string &Address, TClock::time_point Now) const;
  // The time the next token of the login rate is due; Now when one is there.
  TClock::time_point TokenDue(TClock::time_point Now);
  void EndAttempt(TEntry &Entry);

  const TServerLimits &FLimits;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::map<std::string, TEntry> FEntries;
  // Addresses with a successful login, until when they stay trusted.
  std::map<std::string, TClock::time_point> FTrusted;
  int FChecking = 0;
  double FTokens;
  TClock::time_point FRefilled;
  bool FStopped = false;
};
