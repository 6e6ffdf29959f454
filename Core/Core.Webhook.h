#pragma once

// Alert notices posted to web addresses (chat and push services, own receivers).

#include "Core.Types.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

struct TAgentConfig;

// Throws std::invalid_argument with the reason when Url is not an http or https
// address with a host (the only schemes an alert may post to), or holds a control
// character or white space.
void CheckWebhookUrl(const std::string &Url);

// Url as the journal may show it: user name, password and query replaced by "***",
// since services put their tokens there.
std::string MaskedUrl(const std::string &Url);

// A failed post. Permanent: the receiver refused it (4xx other than 408 and 429),
// so posting it again will not help.
class EWebhookError : public std::runtime_error {
public:
  EWebhookError(const std::string &Text, bool Permanent)
      : std::runtime_error(Text), FPermanent(Permanent) {}
  bool Permanent() const { return FPermanent; }

private:
  bool FPermanent;
};

struct TWebhookMessage {
  std::string Url;
  std::string Body;  // JSON
  std::string Title; // for the journal
  std::chrono::system_clock::time_point Queued{};
  std::chrono::steady_clock::time_point QueuedSteady{}; // for its age
};

// One POST of Body as application/json to Url: the system's CAs and CaFile (when
// set), no redirects, no other scheme than http and https, time-outs of Timeout
// (connection: at most 10 s). Throws EWebhookError with a reason that names the
// address only masked. Abort, when given, is asked during the transfer.
void PostWebhook(const std::string &Url, const std::string &Body, const std::string &CaFile,
                 std::chrono::milliseconds Timeout, const std::function<bool()> &Abort = {});

// Posts the queued notices with the rules of the alert e-mails: one per wake-up,
// at most ten per clock hour (further ones are dropped and counted in one journal
// line), held while the connection is not up, a notice the receiver refuses is tried
// once more and dropped, after other failures the head waits FirstRetry doubling up
// to MaxRetry, and a notice not posted within MaxAge is dropped. Waits and ages are
// measured on the steady clock; the wall clock names the hour.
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

private:
  void ProcessQueueHead();
  void CountHour(std::chrono::system_clock::time_point Now);
  void ReportDropped();
  void PostHead(const TWebhookMessage &Head, std::chrono::steady_clock::time_point Now);
  void DropHead();
  std::chrono::system_clock::time_point CurrentTime() const;
  std::chrono::steady_clock::time_point SteadyTime() const;

  TOptions FOptions;
  TEvent FExecute{false, false};
  int FCurrHour = -1;
  int FCurrCount = 0;
  int FDroppedThisHour = 0;
  int FFailures = 0;
  bool FRefused = false;
  std::chrono::steady_clock::time_point FNextAttempt{};
  std::mutex FQueueLock;
  std::deque<std::unique_ptr<TWebhookMessage>> FQueue;
};

// The agent's dispatcher; created and freed by TMainClass.
extern TWebhookDispatcher *WebhookDispatcher;
