#pragma once

#include "Core.Dispatcher.h"
#include "Core.MailAddress.h"
#include "Core.Types.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct TAgentConfig;

// One outgoing e-mail. Queued and QueuedSteady are set by the dispatcher when it
// takes the message: a message that could not be sent within a day (by the steady
// clock: setting the clock changes nothing) is dropped.
struct TMailMessage : TDispatchItem {
  std::vector<std::string> Body; // one entry per line
  std::string Target;            // recipients, separated by commas or semicolons
  std::string Subject;
};

// A failed attempt to hand a message to the relay. Permanent: the relay refused it
// (a 5xx reply, failed authentication), so sending it again will not help.
class EMailSendError : public EDeliveryError {
public:
  using EDeliveryError::EDeliveryError;
};

// The relay every message goes through, from the [mail] section of the agent's
// configuration. Nothing of it is built in.
struct TMailRelay {
  std::string Host; // empty: no relay, e-mail is dropped
  int Port = 465;
  bool ImplicitTls = true; // false: plain SMTP, for tests only, or STARTTLS
  bool StartTls = false;   // plain connection upgraded to TLS before anything else
  std::string User;        // empty: no AUTH
  std::string Password;
  std::string Sender = "Vantor <noreply@localhost>"; // From header and envelope sender
  std::string CaFile;
  // Why the relay cannot be used although a host is set (unreadable or unprotected
  // password file); empty when it can.
  std::string Problem;

  bool Usable() const { return !Host.empty() && Problem.empty(); }
  // Reads the password from Config's password_file, which must not be accessible
  // to other users; a problem is recorded in Problem, never thrown.
  static TMailRelay FromConfig(const TAgentConfig &Config);
  ~TMailRelay();
};

// The message as transmitted: headers (Date, From, To, Subject, Message-ID, MIME)
// and the body lines, every line ending in CR LF. Non-ASCII header texts become
// RFC 2047 encoded words; CR and LF inside header texts become spaces so that no
// text can add a header.
std::string BuildMailText(const TMailMessage &Message, const std::string &Sender,
                          std::chrono::system_clock::time_point Time, const std::string &MessageId);

// Sends the alert e-mails with the rules of TDispatcher, all through one queue: one
// message per wake-up (the queue or, at the latest, every WakeInterval). A refusal is
// a 5xx reply or a failed authentication; a temporary failure a 4xx reply, no
// connection or a time-out. The queue never jams behind one message for good.
class TMailDispatcher final : public TDispatcher {
public:
  // Options.Counters is set by the dispatcher (the agent's mail figures).
  using TOptions = TDispatcher::TOptions;

  // Logs Relay.Problem once as an error.
  explicit TMailDispatcher(TMailRelay Relay);
  TMailDispatcher(TMailRelay Relay, TOptions Options);
  ~TMailDispatcher() override;

  // Takes the message and returns true when it was queued. One without target
  // address or subject is dropped silently. Without a usable relay, or with
  // recipients that CheckMailRecipients refuses, it is dropped: the reason goes to
  // Refusal when given, else to the journal (a warning, or an error for recipients).
  bool Queue(std::unique_ptr<TMailMessage> Message, std::string *Refusal = nullptr);

private:
  // Why no message can go out (no relay, its problem), or empty.
  std::string FUnusable;
};
