/*
 * Turns queued alert messages into mail text and passes them to one SMTP relay through libcurl.
 * TMailDispatcher::Queue checks a message in the caller's thread and enqueues it; the dispatcher's
 * thread later calls TSmtpTransport::Start, which runs the whole SMTP session in Transmit before
 * it returns. The result, success or exception, waits in FDone until the next Collect, and the
 * dispatcher then decides on a retry or a drop. The relay settings are fixed at construction: a
 * missing host or a password problem is kept in FUnusable and makes Queue refuse every message.
 */
#include "Core.Email.h"
#include "Core.Types.h"

#include "Core.Config.h"
#include "Core.Curl.h"
#include "Core.Logger.h"
#include "Core.Metrics.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace {

using TTimePoint = std::chrono::system_clock::time_point;

// Header text without line breaks, so that no text can start a header of its own.
std::string SingleLine(std::string Text) {
  for (char &C : Text)
    if (C == '\r' || C == '\n')
      C = ' ';
  return Text;
}

// The loop variable is unsigned because plain char may be signed, and bytes from 128 up would then
// compare as negative.
bool IsAscii(const std::string &Text) {
  for (unsigned char C : Text)
    if (C >= 128)
      return false;
  return true;
}

std::string Base64(const std::string &Data) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize below cuts the
  // NUL off.
  std::string Out(4 * ((Data.size() + 2) / 3) + 1, '\0');
  int Length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(Out.data()),
                               reinterpret_cast<const unsigned char *>(Data.data()),
                               static_cast<int>(Data.size()));
  Out.resize(static_cast<size_t>(Length));
  return Out;
}

// RFC 2047 encoded word for a header text that is not ASCII.
std::string HeaderText(const std::string &Text) {
  std::string Line = SingleLine(Text);
  if (IsAscii(Line))
    return Line;
  return "=?UTF-8?B?" + Base64(Line) + "?=";
}

// An address-list entry with a non-ASCII display name gets that name encoded.
std::string HeaderAddress(const std::string &Entry) {
  std::string Line = SingleLine(Entry);
  if (IsAscii(Line))
    return Line;
  // The last '<' starts the address, so a '<' inside the display name does no harm. An entry
  // without one is a bare address and has no name to encode.
  size_t Open = Line.rfind('<');
  if (Open == std::string::npos)
    return Line;
  std::string Name = TrimBlanks(Line.substr(0, Open));
  // Quotes around the name are removed before encoding: inside the encoded word they would be
  // shown as part of the name.
  if (Name.size() >= 2 && Name.front() == '"' && Name.back() == '"')
    Name = Name.substr(1, Name.size() - 2);
  return HeaderText(Name) + " " + Line.substr(Open);
}

// RFC 5322 date in local time, independent of the locale.
std::string MailDate(TTimePoint Time) {
  // Own name tables, because strftime would take the names from the current locale.
  static const char *const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t Seconds = std::chrono::system_clock::to_time_t(Time);
  struct tm Local;
  localtime_r(&Seconds, &Local);
  // Minutes east of UTC. The sign is taken off first, as quotient and remainder of a negative
  // number would both carry it: -12600 s becomes -210 minutes, then '-' and 210, printed as -0330.
  long Offset = Local.tm_gmtoff / 60;
  char Sign = Offset < 0 ? '-' : '+';
  Offset = Offset < 0 ? -Offset : Offset;
  return Format("%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", Days[Local.tm_wday], Local.tm_mday,
                Months[Local.tm_mon], Local.tm_year + 1900, Local.tm_hour, Local.tm_min,
                Local.tm_sec, Sign, Offset / 60, Offset % 60);
}

std::string SenderAddress(const std::string &Sender) {
  return MailAddressOf(Sender);
}

// The part after the last '@', used for the Message-ID; "localhost" stands in when the address has
// none.
std::string DomainOf(const std::string &Address) {
  size_t At = Address.rfind('@');
  return At == std::string::npos ? "localhost" : Address.substr(At + 1);
}

// Turns a std::runtime_error from the reader into text in Problem and an empty password, so that a
// bad password file does not stop the agent from building its relay settings.
std::string ReadPasswordFile(const std::string &Path, std::string &Problem) {
  try {
    return ReadProtectedPasswordFile(Path, "mail");
  } catch (const std::runtime_error &E) {
    Problem = E.what();
    return {};
  }
}

// The payload handed to libcurl piece by piece.
struct TUpload {
  // A reference, so the text must outlive the transfer. Offset counts the bytes already handed
  // over and never passes Text.size().
  const std::string &Text;
  size_t Offset = 0;
};

// Copies as much as fits and advances Offset. A text of 20000 bytes read through a 16384-byte
// buffer gives 16384, then 3616, then 0, which tells libcurl that the message is complete.
size_t ReadUpload(char *Buffer, size_t Size, size_t Count, void *UserData) {
  auto *Upload = static_cast<TUpload *>(UserData);
  size_t Length = std::min(Size * Count, Upload->Text.size() - Upload->Offset);
  std::memcpy(Buffer, Upload->Text.data() + Upload->Offset, Length);
  Upload->Offset += Length;
  return Length;
}

// A non-zero result makes libcurl end the transfer with an error, so a stop request need not wait
// for the time-out. Transmit then reports a temporary failure.
int AbortWhenStopping(void *UserData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const IDispatchTransport::TStopping *>(UserData))() ? 1 : 0;
}

} // namespace

// explicit_bzero is used because a compiler may drop a plain memset on memory about to be freed.
// Declaring this destructor also leaves the struct without an implicit move: std::move on a relay
// makes a copy, and each copy wipes its own password.
TMailRelay::~TMailRelay() {
  explicit_bzero(Password.data(), Password.size());
}

TMailRelay TMailRelay::FromConfig(const TAgentConfig &Config) {
  TMailRelay Relay;
  Relay.Host = Config.MailHost;
  Relay.Port = Config.MailPort;
  // Any value other than "implicit" or "starttls" leaves both flags false, which means plain SMTP.
  Relay.ImplicitTls = Config.MailTls == "implicit";
  Relay.StartTls = Config.MailTls == "starttls";
  Relay.User = Config.MailUser;
  Relay.Sender = Config.MailSender;
  Relay.CaFile = Config.MailCaFile;
  // Without a host the password file is not touched, so an agent that sends no mail reports no
  // problem about it.
  if (!Relay.Host.empty() && !Config.MailPasswordFile.empty())
    Relay.Password = ReadPasswordFile(Config.MailPasswordFile, Relay.Problem);
  return Relay;
}

std::string BuildMailText(const TMailMessage &Message, const std::string &Sender, TTimePoint Time,
                          const std::string &MessageId) {
  std::string To;
  // Each entry is encoded on its own, so the commas between recipients stay outside the encoded
  // words.
  for (const std::string &Entry : MailAddressEntries(Message.Target))
    To += (To.empty() ? "" : ", ") + HeaderAddress(Entry);
  std::string Text;
  Text += "Date: " + MailDate(Time) + "\r\n";
  Text += "From: " + HeaderAddress(Sender) + "\r\n";
  Text += "To: " + To + "\r\n";
  Text += "Subject: " + HeaderText(Message.Subject) + "\r\n";
  Text += "Message-ID: " + SingleLine(MessageId) + "\r\n";
  Text += "MIME-Version: 1.0\r\n";
  Text += "Content-Type: text/plain; charset=UTF-8\r\n";
  Text += "Content-Transfer-Encoding: 8bit\r\n";
  // The empty line ends the headers; everything after it is body.
  Text += "\r\n";
  // A break inside an entry becomes a space, which keeps one entry on one line and leaves no bare
  // CR or LF in the body.
  for (const std::string &Line : Message.Body)
    Text += SingleLine(Line) + "\r\n";
  return Text;
}

namespace {

// Hands each message to the relay at once, in the dispatcher's thread.
class TSmtpTransport final : public IDispatchTransport {
public:
  TSmtpTransport(TMailRelay Relay, TDispatcher::TClock Clock)
      : FRelay(std::move(Relay)), FClock(std::move(Clock)) {}

  // Blocks until the SMTP session has ended. A std::exception is stored as the outcome instead of
  // leaving Start, so success and failure both reach the dispatcher through Collect. The cast is
  // unchecked: the queue must hold nothing but TMailMessage objects.
  void Start(const std::string &Lane, const TDispatchItem &Item,
             const TStopping &Stopping) override {
    try {
      Transmit(static_cast<const TMailMessage &>(Item), Stopping);
      FDone.push_back({Lane, nullptr});
    } catch (const std::exception &) {
      FDone.push_back({Lane, std::current_exception()});
    }
  }
  // The exchange leaves FDone empty, so an outcome is reported once.
  std::vector<TOutcome> Collect() override { return std::exchange(FDone, {}); }
  void Wait(std::chrono::milliseconds Wait) override { FWake.WaitFor(Wait); }
  void Wake() override { FWake.SetEvent(); }
  // No session is under way between calls, as Start finishes its own; only outcomes not yet
  // collected are left to discard.
  void Abandon() override { FDone.clear(); }

  std::string ExpiredLine(const TDispatchItem &Item, long long Hours) const override {
    return Format("E-mail \"%s\" dropped: not sent within %lld hours of its alert",
                  Subject(Item).c_str(), Hours);
  }
  std::string RefusedLine(const TDispatchItem &Item, const std::string &Reason) const override {
    return Format("E-mail \"%s\" dropped: the mail relay refused it: %s", Subject(Item).c_str(),
                  Reason.c_str());
  }
  std::string RetryLine(const TDispatchItem &Item, const std::string &Reason,
                        const std::string &Wait) const override {
    return Format("Sending e-mail \"%s\" failed: %s; next attempt in %s", Subject(Item).c_str(),
                  Reason.c_str(), Wait.c_str());
  }
  std::string LimitLine(int Dropped, int Hour, int Limit) const override {
    return Format("%d alert e-mails dropped this hour (%02d:00 to %02d:59): limit %d", Dropped,
                  Hour, Hour, Limit);
  }

private:
  // The subject comes from the message as it was queued; a line break in it would split the
  // journal line.
  static std::string Subject(const TDispatchItem &Item) {
    return SingleLine(static_cast<const TMailMessage &>(Item).Subject);
  }
  // Throws EMailSendError.
  void Transmit(const TMailMessage &Message, const TStopping &Stopping);

  TMailRelay FRelay;
  TDispatcher::TClock FClock;
  TEvent FWake{false, false};
  std::vector<TOutcome> FDone;
};

// Overrides the pace and the counters whatever the caller set; the clocks, the waits and the
// connection test pass through unchanged.
TDispatcher::TOptions MailOptions(TDispatcher::TOptions Options) {
  Options.LanePace = std::chrono::milliseconds(0);
  Options.Counters.Delivered = [] { AgentMetrics().NoteMailSent(); };
  Options.Counters.Failed = [] { AgentMetrics().NoteMailFailed(); };
  Options.Counters.Dropped = [](const char *Reason) { AgentMetrics().NoteMailDropped(Reason); };
  return Options;
}

// An empty result means that mail can go out. The host is tested first, since FromConfig records
// no problem when there is none.
std::string UnusableReason(const TMailRelay &Relay) {
  if (Relay.Host.empty())
    return "no mail relay is configured ([mail] host)";
  return Relay.Problem;
}

} // namespace

TMailDispatcher::TMailDispatcher(TMailRelay Relay) : TMailDispatcher(std::move(Relay), {}) {}

// Options is copied, not moved: the transport takes its clock in the same initializer.
TMailDispatcher::TMailDispatcher(TMailRelay Relay, TOptions Options)
    : TDispatcher(std::make_unique<TSmtpTransport>(Relay, Options.Clock), MailOptions(Options)),
      FUnusable(UnusableReason(Relay)) {
  if (!Relay.Problem.empty() && Logger)
    Logger->LogError(Relay.Problem);
  // Comes last because the thread may call the transport as soon as it runs.
  Start();
}

TMailDispatcher::~TMailDispatcher() {
  // The thread has to end before the members it works with are destroyed.
  StopAndWait();
}

// A null message, or one without subject or address, returns false with Refusal untouched, so
// callers must go by the result and not by the text. Recipients are checked before the relay, so a
// malformed one is reported even when no relay is configured.
bool TMailDispatcher::Queue(std::unique_ptr<TMailMessage> Message, std::string *Refusal) {
  if (!Message || Message->Subject.empty() || MailAddresses(Message->Target).empty())
    return false;
  // Recipients reach the relay as SMTP commands: only well-formed mailboxes go out.
  try {
    CheckMailRecipients(Message->Target);
  } catch (const std::invalid_argument &E) {
    if (Refusal)
      *Refusal = E.what();
    else if (Logger)
      Logger->LogError("E-mail \"%s\" not sent: %s", SingleLine(Message->Subject).c_str(),
                       E.what());
    return false;
  }
  if (!FUnusable.empty()) {
    if (Refusal)
      *Refusal = FUnusable;
    else if (Logger)
      Logger->LogWarning("E-mail \"%s\" not sent: %s", SingleLine(Message->Subject).c_str(),
                         FUnusable.c_str());
    return false;
  }
  // All messages share one lane, so a head waiting for its retry holds back those behind it.
  Enqueue({}, std::move(Message));
  return true;
}

// Returns only when libcurl reports success. Date and Message-ID are made here, so a repeated
// attempt carries new ones.
void TSmtpTransport::Transmit(const TMailMessage &Message, const TStopping &Stopping) {
  std::string Sender = SenderAddress(FRelay.Sender);
  // Takes 36 characters from the second on, the length of a GUID's digits and hyphens, leaving out
  // what encloses them.
  std::string MessageId = std::string("<").append(TGuid::NewGuid().ToString().substr(1, 36)) + "@" +
                          DomainOf(Sender) + ">";
  std::string Text = BuildMailText(Message, FRelay.Sender,
                                   FClock ? FClock() : std::chrono::system_clock::now(), MessageId);
  TUpload Upload{Text};

  TCurlEasy Curl;
  TCurlList Recipients;
  for (const std::string &Address : MailAddresses(Message.Target))
    Recipients.Append("<" + Address + ">");
  // A colon in the host means an IPv6 address, which a URL needs in brackets to tell its colons
  // from the one before the port.
  std::string Host =
      FRelay.Host.find(':') != std::string::npos ? "[" + FRelay.Host + "]" : FRelay.Host;
  std::string Url =
      Format("%s://%s:%d", FRelay.ImplicitTls ? "smtps" : "smtp", Host.c_str(), FRelay.Port);
  std::string EnvelopeSender = "<" + Sender + ">";
  char Error[CURL_ERROR_SIZE] = "";
  CURL *H = Curl.Handle;
  curl_easy_setopt(H, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(H, CURLOPT_ERRORBUFFER, Error);
  // Keeps libcurl from using signals for time-outs, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(H, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(H, CURLOPT_TIMEOUT_MS, 60000L);
  // libcurl calls the progress function only while NOPROGRESS is 0; without this line a stop
  // request would go unnoticed during a transfer.
  curl_easy_setopt(H, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(H, CURLOPT_XFERINFOFUNCTION, AbortWhenStopping);
  curl_easy_setopt(H, CURLOPT_XFERINFODATA, const_cast<TStopping *>(&Stopping));
  if (!FRelay.User.empty()) {
    curl_easy_setopt(H, CURLOPT_USERNAME, FRelay.User.c_str());
    curl_easy_setopt(H, CURLOPT_PASSWORD, FRelay.Password.c_str());
  }
  if (!FRelay.CaFile.empty())
    curl_easy_setopt(H, CURLOPT_CAINFO, FRelay.CaFile.c_str());
  // STARTTLS or nothing: the login never goes out on a plain connection.
  if (FRelay.StartTls)
    curl_easy_setopt(H, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(H, CURLOPT_MAIL_FROM, EnvelopeSender.c_str());
  curl_easy_setopt(H, CURLOPT_MAIL_RCPT, Recipients.List);
  curl_easy_setopt(H, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(H, CURLOPT_READFUNCTION, ReadUpload);
  // libcurl keeps only the pointer, so Upload, and the Text it refers to, must live until
  // curl_easy_perform returns. The same goes for the recipient list.
  curl_easy_setopt(H, CURLOPT_READDATA, &Upload);
  CURLcode Result = curl_easy_perform(H);
  if (Result == CURLE_OK)
    return;
  // The error buffer holds the more exact text but may stay empty; the general text for the result
  // code is the fallback.
  std::string Reason = Error[0] ? Error : curl_easy_strerror(Result);
  // libcurl words a refused command as "Weird server reply"; the reply code says why.
  long Code = 0;
  if (curl_easy_getinfo(H, CURLINFO_RESPONSE_CODE, &Code) == CURLE_OK && Code >= 400)
    Reason += Format(" (SMTP reply %ld)", Code);
  // 5xx and a refused login will be refused again; anything else (4xx, no connection,
  // a time-out) may pass later.
  bool Permanent = Result == CURLE_LOGIN_DENIED || (Code >= 500 && Code < 600);
  // Reply 550 gives Permanent true, 451 gives false, and a failed connection leaves Code at 0, so
  // false as well. Start catches the exception and stores it for the dispatcher.
  throw EMailSendError(Reason, Permanent);
}
