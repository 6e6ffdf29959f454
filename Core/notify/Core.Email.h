#pragma once

#include "Core.Types.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct TAgentConfig;

// One outgoing e-mail.
struct TMailMessage {
  std::vector<std::string> Body; // one entry per line
  std::string Target;            // recipients, separated by commas or semicolons
  std::string Subject;
  // Set by the dispatcher when it takes the message: a message that could not be
  // sent within a day (by the steady clock: setting the clock changes nothing) is dropped.
  std::chrono::system_clock::time_point Queued{};
  std::chrono::steady_clock::time_point QueuedSteady{};
};

// A failed attempt to hand a message to the relay. Permanent: the relay refused it
// (a 5xx reply, failed authentication), so sending it again will not help.
class EMailSendError : public std::runtime_error {
public:
  EMailSendError(const std::string &Text, bool Permanent)
      : std::runtime_error(Text), FPermanent(Permanent) {}
  bool Permanent() const { return FPermanent; }

private:
  bool FPermanent;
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

// Recipient addresses of a Target text: the entries between commas and semicolons,
// each the part in angle brackets when there is one, without surrounding blanks.
std::vector<std::string> MailAddresses(const std::string &Target);

// The most recipients one alert e-mail may have.
constexpr size_t MaxMailRecipients = 20;

// Throws std::invalid_argument with the reason when Target is not a list of at most
// MaxMailRecipients mailboxes (RFC 5321: local-part@domain or an address literal,
// optionally after a display name and in angle brackets) or holds a control
// character, which could end an SMTP command or a header.
void CheckMailRecipients(const std::string &Target);

// The message as transmitted: headers (Date, From, To, Subject, Message-ID, MIME)
// and the body lines, every line ending in CR LF. Non-ASCII header texts become
// RFC 2047 encoded words; CR and LF inside header texts become spaces so that no
// text can add a header.
std::string BuildMailText(const TMailMessage &Message, const std::string &Sender,
                          std::chrono::system_clock::time_point Time, const std::string &MessageId);

// Sends the alert e-mails: one message per wake-up (the queue or, at the latest,
// every WakeInterval), at most ten per clock hour (further ones are dropped and
// counted in one journal line when the hour ends), held back while the connection is
// not up. A message the relay refuses for good (5xx, authentication) is tried once
// more and then dropped with one error naming the relay's answer; after a temporary
// failure (4xx, no connection, time-out) the head waits FirstRetry, doubling up to
// MaxRetry, with one journal line per wait; a message not sent within MaxAge is
// dropped with an error. The queue never jams behind one message for good. Waits and
// ages are measured on the steady clock; the wall clock names the hour and the date.
class TMailDispatcher : public TWaitableThread {
public:
  using TClock = std::function<std::chrono::system_clock::time_point()>;
  using TSteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  // True when mail may go out now.
  using TConnectionUp = std::function<bool()>;

  static constexpr int HourlyLimit = 10;

  struct TOptions {
    TClock Clock;                                 // empty: the system clock
    TSteadyClock Steady;                          // empty: std::chrono::steady_clock
    std::chrono::milliseconds WakeInterval{1000}; // latest look at the queue
    TConnectionUp ConnectionUp;                 // empty: UptimeMonitor, when it runs, reports csUp
    std::chrono::milliseconds FirstRetry{1000}; // first wait after a failure
    std::chrono::milliseconds MaxRetry{300000}; // longest wait between attempts
    std::chrono::milliseconds MaxAge{86400000}; // a message older than this is dropped
  };

  // Logs Relay.Problem once as an error.
  explicit TMailDispatcher(TMailRelay Relay);
  TMailDispatcher(TMailRelay Relay, TOptions Options);
  ~TMailDispatcher() override;

  // Takes the message and returns true when it was queued. One without target
  // address or subject is dropped silently. Without a usable relay, or with
  // recipients that CheckMailRecipients refuses, it is dropped: the reason goes to
  // Refusal when given, else to the journal (a warning, or an error for recipients).
  bool Queue(std::unique_ptr<TMailMessage> Message, std::string *Refusal = nullptr);
  int QueuedCount();

protected:
  void ProtectedExecute() override;

private:
  void ProcessQueueHead();
  // Starts a new hour's count, reporting the messages the last hour dropped.
  void CountHour(std::chrono::system_clock::time_point Now);
  void ReportDropped();
  // Sends the head; on failure decides between a later attempt and dropping it.
  void SendHead(const TMailMessage &Head, std::chrono::steady_clock::time_point Now);
  void DropHead();
  // Throws EMailSendError.
  void Transmit(const TMailMessage &Message);
  std::chrono::system_clock::time_point CurrentTime() const;
  std::chrono::steady_clock::time_point SteadyTime() const;
  bool ConnectionUp() const;

  TMailRelay FRelay;
  TOptions FOptions;
  TEvent FExecute{false, false};
  int FMsgCurrHour = 0;
  int FMsgCurrCount = 0;
  int FDroppedThisHour = 0;
  // Failed attempts of the head and when it may be tried again.
  int FFailures = 0;
  bool FRefused = false;
  std::chrono::steady_clock::time_point FNextAttempt{};
  TLockableObjectQueue<TMailMessage> FMailQueue;
};

// The agent's dispatcher; created and freed by TMainClass.
extern TMailDispatcher *MailDispatcher;
