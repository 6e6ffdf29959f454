#pragma once

// Alert notices posted to web addresses (chat and push services, own receivers).

#include "Core.Types.h"

#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct TAgentConfig;

// Throws std::invalid_argument with the reason when Url is not an http or https
// address with a host (the only schemes an alert may post to), holds a control
// character or white space, or names an address a notice may not go to (see
// RefusedWebhookAddress) in any numeric spelling, or "localhost" on one of the
// agent's own ports.
void CheckWebhookUrl(const std::string &Url);

// Why a notice may not be posted to Address ("a link-local address", "a cloud
// metadata address", "the agent's own command port (8703)"), or empty when it may: a link-local
// address (169.254.0.0/16, fe80::/10, also as an IPv4-mapped IPv6 address), a
// cloud metadata address, or the agent's own command or metrics port ([network]
// port, [metrics] listen) on this host (loopback, an unspecified address or one of
// this machine's addresses). Asked again for every address a post connects to, so
// that a name resolving to such an address is refused too.
std::string RefusedWebhookAddress(const sockaddr *Address, socklen_t Length);

// Url as the journal may show it: user name, password and query replaced by "***",
// since services put their tokens there.
std::string MaskedUrl(const std::string &Url);

// A failed post. Permanent: the receiver refused it (4xx other than 408 and 429),
// so posting it again will not help. Summary: what a console's test shows, "HTTP
// status 404", "no connection" or why the address is refused, never the socket
// library's text (which would tell an open port from a closed one).
class EWebhookError : public std::runtime_error {
public:
  EWebhookError(const std::string &Text, bool Permanent, std::string Summary)
      : std::runtime_error(Text), FPermanent(Permanent), FSummary(std::move(Summary)) {}
  bool Permanent() const { return FPermanent; }
  const std::string &Summary() const { return FSummary; }

private:
  bool FPermanent;
  std::string FSummary;
};

struct TWebhookMessage {
  std::string Url;
  std::string Body;  // JSON
  std::string Title; // for the journal
  std::chrono::system_clock::time_point Queued{};
  std::chrono::steady_clock::time_point QueuedSteady{}; // for its age
};

// One POST of Body as application/json to Url: the system's CAs and CaFile (when
// set), no redirects, no other scheme than http and https, no connection to an
// address RefusedWebhookAddress names, time-outs of Timeout (connection: at most
// 10 s). Throws EWebhookError with a reason that names the address only masked.
// Abort, when given, is asked during the transfer.
void PostWebhook(const std::string &Url, const std::string &Body, const std::string &CaFile,
                 std::chrono::milliseconds Timeout, const std::function<bool()> &Abort = {});

// Posts the queued notices with the rules of the alert e-mails: one per wake-up,
// at most ten per clock hour (further ones are dropped and counted in one journal
// line), held while the connection is not up, a notice the receiver refuses is tried
// once more and dropped, after other failures the head waits FirstRetry doubling up
// to MaxRetry, and a notice not posted within MaxAge is dropped. Waits and ages are
// measured on the steady clock; the wall clock names the hour.
// Each receiver (scheme, host and port) has a queue of its own and posts of
// different receivers run side by side, so a receiver that never answers delays
// only its own notices.
class TWebhookDispatcher : public TWaitableThread {
public:
  using TClock = std::function<std::chrono::system_clock::time_point()>;
  using TSteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using TConnectionUp = std::function<bool()>;

  static constexpr int HourlyLimit = 10;

  struct TOptions {
    TClock Clock;                                 // empty: the system clock
    TSteadyClock Steady;                          // empty: std::chrono::steady_clock
    std::chrono::milliseconds WakeInterval{1000}; // latest look at the queue
    TConnectionUp ConnectionUp;                   // empty: ConnectionKnownUp()
    std::chrono::milliseconds FirstRetry{1000};
    std::chrono::milliseconds MaxRetry{300000};
    std::chrono::milliseconds MaxAge{86400000};
    std::chrono::milliseconds Timeout{30000}; // one post
    std::string CaFile;                       // [webhook] ca_file
  };

  explicit TWebhookDispatcher(TOptions Options);
  ~TWebhookDispatcher() override;

  void Queue(std::unique_ptr<TWebhookMessage> Message);
  int QueuedCount();

protected:
  void ProtectedExecute() override;
  void TerminatedSet() override;

private:
  struct TReceiver;
  struct TMulti;
  using TTimePoint = std::chrono::system_clock::time_point;
  using TSteadyPoint = std::chrono::steady_clock::time_point;

  std::vector<TReceiver *> Receivers();
  TWebhookMessage *Head(TReceiver &Receiver);
  void StartDuePosts();
  void StartHead(TReceiver &Receiver, TSteadyPoint Now);
  void FinishPosts();
  void AbandonPosts();
  void PostFailed(TReceiver &Receiver, const TWebhookMessage &Head, const EWebhookError &E,
                  TSteadyPoint Now);
  void CountHour(TTimePoint Now);
  void ReportDropped();
  void DropHead(TReceiver &Receiver);
  TTimePoint CurrentTime() const;
  TSteadyPoint SteadyTime() const;

  TOptions FOptions;
  int FCurrHour = -1;
  int FCurrCount = 0;
  int FDroppedThisHour = 0;
  int FInFlight = 0;
  std::unique_ptr<TMulti> FMulti; // the posts in flight, of all receivers
  std::mutex FQueueLock;
  // By receiver; only this thread removes receivers and notices.
  std::map<std::string, std::unique_ptr<TReceiver>> FReceivers;
};

// The agent's dispatcher; created and freed by TMainClass.
extern TWebhookDispatcher *WebhookDispatcher;
