#pragma once

// Alert notices posted to web addresses (chat and push services, own receivers).

#include "Core.Dispatcher.h"
#include "Core.Types.h"
#include "Core.WebhookAddress.h"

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

// A failed post. Permanent: the receiver refused it (4xx other than 408 and 429),
// so posting it again will not help. Summary: what a console's test shows, "HTTP
// status 404", "no connection" or why the address is refused, never the socket
// library's text (which would tell an open port from a closed one).
class EWebhookError : public EDeliveryError {
public:
  EWebhookError(const std::string &Text, bool Permanent, std::string Summary)
      : EDeliveryError(Text, Permanent), FSummary(std::move(Summary)) {}
  const std::string &Summary() const { return FSummary; }

private:
  std::string FSummary;
};

// One notice; Queued and QueuedSteady (its age) are set by the dispatcher.
struct TWebhookMessage : TDispatchItem {
  std::string Url;
  std::string Body;  // JSON
  std::string Title; // for the journal
};

// One POST of Body as application/json to Url: the system's CAs and CaFile (when
// set), no redirects, no other scheme than http and https, no connection to an
// address RefusedWebhookAddress names for Own, time-outs of Timeout (connection: at most
// 10 s). Throws EWebhookError with a reason that names the address only masked.
// Abort, when given, is asked during the transfer.
void PostWebhook(const std::string &Url, const std::string &Body, const std::string &CaFile,
                 std::chrono::milliseconds Timeout, const TWebhookOwnPorts &Own,
                 const std::function<bool()> &Abort = {});

// Posts the queued notices with the rules of TDispatcher (those of the alert
// e-mails). Each receiver (scheme, host and port) has a queue of its own and posts of
// different receivers run side by side, so a receiver that never answers delays only
// its own notices; a receiver gets at most one post per WakeInterval. A refusal is a
// 4xx status other than 408 and 429, or an address that may not be posted to.
class TWebhookDispatcher final : public TDispatcher {
public:
  // Counters and LanePace are set by the dispatcher (the agent's webhook figures).
  struct TOptions : TDispatcher::TOptions {
    std::chrono::milliseconds Timeout{30000}; // one post
    std::string CaFile;                       // [webhook] ca_file
    TWebhookOwnPorts OwnPorts;                // never posted to
  };

  explicit TWebhookDispatcher(TOptions Options);
  ~TWebhookDispatcher() override;

  void Queue(std::unique_ptr<TWebhookMessage> Message);
};
