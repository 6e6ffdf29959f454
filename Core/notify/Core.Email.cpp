#include "Core.Email.h"
#include "Core.Types.h"

#include "Core.Config.h"
#include "Core.Logger.h"
#include "Core.Metrics.h"
#include "Core.Settings.h"
#include "Core.Uptime.h"

#include <curl/curl.h>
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

TMailDispatcher *MailDispatcher = nullptr;

namespace {

using TTimePoint = std::chrono::system_clock::time_point;

std::string Trim(const std::string &Text) {
  size_t First = Text.find_first_not_of(" \t");
  if (First == std::string::npos)
    return {};
  size_t Last = Text.find_last_not_of(" \t");
  return Text.substr(First, Last - First + 1);
}

// Entries of an address list; separators inside double quotes (a display name) or
// angle brackets do not split.
std::vector<std::string> AddressEntries(const std::string &Target) {
  std::vector<std::string> Entries;
  std::string Entry;
  bool InQuotes = false, InBrackets = false;
  for (char C : Target) {
    if (C == '"' && !InBrackets)
      InQuotes = !InQuotes;
    else if (C == '<' && !InQuotes)
      InBrackets = true;
    else if (C == '>' && !InQuotes)
      InBrackets = false;
    if ((C == ',' || C == ';') && !InQuotes && !InBrackets) {
      Entries.push_back(Trim(Entry));
      Entry.clear();
    } else {
      Entry += C;
    }
  }
  Entries.push_back(Trim(Entry));
  std::erase_if(Entries, [](const std::string &E) { return E.empty(); });
  return Entries;
}

std::string AddressOf(const std::string &Entry) {
  size_t Open = Entry.rfind('<');
  size_t Close = Entry.rfind('>');
  if (Open != std::string::npos && Close != std::string::npos && Close > Open)
    return Trim(Entry.substr(Open + 1, Close - Open - 1));
  return Trim(Entry);
}

// Header text without line breaks, so that no text can start a header of its own.
std::string SingleLine(std::string Text) {
  for (char &C : Text)
    if (C == '\r' || C == '\n')
      C = ' ';
  return Text;
}

bool IsAscii(const std::string &Text) {
  for (unsigned char C : Text)
    if (C >= 128)
      return false;
  return true;
}

std::string Base64(const std::string &Data) {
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
  size_t Open = Line.rfind('<');
  if (Open == std::string::npos)
    return Line;
  std::string Name = Trim(Line.substr(0, Open));
  if (Name.size() >= 2 && Name.front() == '"' && Name.back() == '"')
    Name = Name.substr(1, Name.size() - 2);
  return HeaderText(Name) + " " + Line.substr(Open);
}

// RFC 5322 date in local time, independent of the locale.
std::string MailDate(TTimePoint Time) {
  static const char *const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t Seconds = std::chrono::system_clock::to_time_t(Time);
  struct tm Local;
  localtime_r(&Seconds, &Local);
  long Offset = Local.tm_gmtoff / 60;
  char Sign = Offset < 0 ? '-' : '+';
  Offset = Offset < 0 ? -Offset : Offset;
  return Format("%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", Days[Local.tm_wday], Local.tm_mday,
                Months[Local.tm_mon], Local.tm_year + 1900, Local.tm_hour, Local.tm_min,
                Local.tm_sec, Sign, Offset / 60, Offset % 60);
}

std::string SenderAddress(const std::string &Sender) {
  return AddressOf(Sender);
}

std::string DomainOf(const std::string &Address) {
  size_t At = Address.rfind('@');
  return At == std::string::npos ? "localhost" : Address.substr(At + 1);
}

// "1 s", "4 min 16 s", "250 ms" (only tests wait less than a second).
std::string FormatWait(std::chrono::milliseconds Wait) {
  long long Ms = Wait.count();
  if (Ms < 1000)
    return std::to_string(Ms) + " ms";
  long long Seconds = Ms / 1000;
  if (Seconds < 60)
    return std::to_string(Seconds) + " s";
  std::string Text = std::to_string(Seconds / 60) + " min";
  if (Seconds % 60)
    Text += " " + std::to_string(Seconds % 60) + " s";
  return Text;
}

int LocalHour(TTimePoint Time) {
  time_t Seconds = std::chrono::system_clock::to_time_t(Time);
  struct tm Local;
  localtime_r(&Seconds, &Local);
  return Local.tm_hour;
}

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
  const std::string &Text;
  size_t Offset = 0;
};

size_t ReadUpload(char *Buffer, size_t Size, size_t Count, void *UserData) {
  auto *Upload = static_cast<TUpload *>(UserData);
  size_t Length = std::min(Size * Count, Upload->Text.size() - Upload->Offset);
  std::memcpy(Buffer, Upload->Text.data() + Upload->Offset, Length);
  Upload->Offset += Length;
  return Length;
}

int AbortWhenTerminated(void *UserData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TCommonWaitableThread *>(UserData)->Terminated() ? 1 : 0;
}

struct TCurlEasy {
  TCurlEasy() : Handle(curl_easy_init()) {
    if (!Handle)
      throw std::runtime_error("Cannot create a libcurl handle");
  }
  ~TCurlEasy() { curl_easy_cleanup(Handle); }
  TCurlEasy(const TCurlEasy &) = delete;
  TCurlEasy &operator=(const TCurlEasy &) = delete;
  CURL *Handle;
};

struct TCurlList {
  ~TCurlList() { curl_slist_free_all(List); }
  void Append(const std::string &Text) {
    curl_slist *Next = curl_slist_append(List, Text.c_str());
    if (!Next)
      throw std::bad_alloc();
    List = Next;
  }
  curl_slist *List = nullptr;
};

const char *const AtextSymbols = "!#$%&'*+-/=?^_`{|}~";

bool IsAtext(char C) {
  return std::isalnum(static_cast<unsigned char>(C)) || std::strchr(AtextSymbols, C) != nullptr;
}

// Dot-string: atoms of atext joined by single dots.
bool IsDotString(std::string_view Text) {
  if (Text.empty() || Text.front() == '.' || Text.back() == '.' ||
      Text.find("..") != std::string_view::npos)
    return false;
  return std::all_of(Text.begin(), Text.end(), [](char C) { return C == '.' || IsAtext(C); });
}

// Quoted-string: printable ASCII inside double quotes, '"' and '\' only escaped.
bool IsQuotedString(std::string_view Text) {
  if (Text.size() < 2 || Text.front() != '"' || Text.back() != '"')
    return false;
  for (size_t I = 1; I + 1 < Text.size(); ++I) {
    char C = Text[I];
    if (C < 32 || C > 126 || C == '"')
      return false;
    if (C == '\\' && ++I + 1 >= Text.size())
      return false;
  }
  return true;
}

bool IsLetDig(char C) {
  return std::isalnum(static_cast<unsigned char>(C));
}

bool IsDomain(std::string_view Text) {
  if (Text.empty() || Text.size() > 255)
    return false;
  size_t Start = 0;
  for (;;) {
    size_t End = Text.find('.', Start);
    std::string_view Label = Text.substr(Start, End == std::string_view::npos ? End : End - Start);
    if (Label.empty() || Label.size() > 63 || !IsLetDig(Label.front()) || !IsLetDig(Label.back()))
      return false;
    for (char C : Label)
      if (!IsLetDig(C) && C != '-')
        return false;
    if (End == std::string_view::npos)
      return true;
    Start = End + 1;
  }
}

bool IsAddressLiteral(std::string_view Text) {
  if (Text.size() < 3 || Text.front() != '[' || Text.back() != ']')
    return false;
  std::string Inner(Text.substr(1, Text.size() - 2));
  unsigned char Buffer[16];
  if (Inner.rfind("IPv6:", 0) == 0)
    return ::inet_pton(AF_INET6, Inner.c_str() + 5, Buffer) == 1;
  return ::inet_pton(AF_INET, Inner.c_str(), Buffer) == 1;
}

// Mailbox = Local-part "@" ( Domain / address-literal ), within the length limits.
bool IsMailbox(std::string_view Address) {
  size_t At = Address.rfind('@');
  if (At == std::string_view::npos || Address.size() > 254)
    return false;
  std::string_view Local = Address.substr(0, At), Domain = Address.substr(At + 1);
  return Local.size() <= 64 && (IsDotString(Local) || IsQuotedString(Local)) &&
         (IsDomain(Domain) || IsAddressLiteral(Domain));
}

bool HasControlCharacter(const std::string &Text) {
  return std::any_of(Text.begin(), Text.end(),
                     [](char C) { return static_cast<unsigned char>(C) < 32 || C == 127; });
}

} // namespace

void CheckMailRecipients(const std::string &Target) {
  if (HasControlCharacter(Target))
    throw std::invalid_argument("The e-mail recipients hold a control character");
  std::vector<std::string> Entries = AddressEntries(Target);
  if (Entries.size() > MaxMailRecipients)
    throw std::invalid_argument(
        Format("Too many e-mail recipients: %zu (at most %zu)", Entries.size(), MaxMailRecipients));
  for (const std::string &Entry : Entries) {
    // One address per entry: a display name may not hide a second one.
    auto Opens = std::count(Entry.begin(), Entry.end(), '<');
    auto Closes = std::count(Entry.begin(), Entry.end(), '>');
    if (Opens != Closes || Opens > 1 || (Opens == 1 && Entry.back() != '>') ||
        !IsMailbox(AddressOf(Entry)))
      throw std::invalid_argument(Format("Invalid e-mail address: %s", Entry.c_str()));
  }
}

TMailRelay::~TMailRelay() {
  explicit_bzero(Password.data(), Password.size());
}

TMailRelay TMailRelay::FromConfig(const TAgentConfig &Config) {
  TMailRelay Relay;
  Relay.Host = Config.MailHost;
  Relay.Port = Config.MailPort;
  Relay.ImplicitTls = Config.MailTls == "implicit";
  Relay.StartTls = Config.MailTls == "starttls";
  Relay.User = Config.MailUser;
  Relay.Sender = Config.MailSender;
  Relay.CaFile = Config.MailCaFile;
  if (!Relay.Host.empty() && !Config.MailPasswordFile.empty())
    Relay.Password = ReadPasswordFile(Config.MailPasswordFile, Relay.Problem);
  return Relay;
}

std::vector<std::string> MailAddresses(const std::string &Target) {
  std::vector<std::string> Addresses;
  for (const std::string &Entry : AddressEntries(Target)) {
    std::string Address = AddressOf(Entry);
    if (!Address.empty())
      Addresses.push_back(Address);
  }
  return Addresses;
}

std::string BuildMailText(const TMailMessage &Message, const std::string &Sender, TTimePoint Time,
                          const std::string &MessageId) {
  std::string To;
  for (const std::string &Entry : AddressEntries(Message.Target))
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
  Text += "\r\n";
  for (const std::string &Line : Message.Body)
    Text += SingleLine(Line) + "\r\n";
  return Text;
}

TMailDispatcher::TMailDispatcher(TMailRelay Relay) : TMailDispatcher(std::move(Relay), {}) {}

TMailDispatcher::TMailDispatcher(TMailRelay Relay, TOptions Options)
    : TWaitableThread(false), FRelay(std::move(Relay)), FOptions(std::move(Options)) {
  if (!FRelay.Problem.empty() && Logger)
    Logger->LogError(FRelay.Problem);
  Start();
}

TMailDispatcher::~TMailDispatcher() {
  StopAndWait();
}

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
  if (!FRelay.Usable()) {
    std::string Reason =
        FRelay.Host.empty() ? "no mail relay is configured ([mail] host)" : FRelay.Problem;
    if (Refusal)
      *Refusal = Reason;
    else if (Logger)
      Logger->LogWarning("E-mail \"%s\" not sent: %s", SingleLine(Message->Subject).c_str(),
                         Reason.c_str());
    return false;
  }
  Message->Queued = CurrentTime();
  Message->QueuedSteady = SteadyTime();
  {
    TLockGuard Lock(FMailQueue);
    FMailQueue.Enqueue(std::move(Message));
  }
  FExecute.SetEvent();
  return true;
}

int TMailDispatcher::QueuedCount() {
  TLockGuard Lock(FMailQueue);
  return FMailQueue.Count();
}

void TMailDispatcher::ProtectedExecute() {
  while (!Terminated()) {
    int Signalled = WaitForAny({&FShutdown, &FExecute}, FOptions.WakeInterval);
    if (Signalled == 0 || Terminated())
      break;
    ProcessQueueHead();
  }
  ReportDropped();
}

bool TMailDispatcher::ConnectionUp() const {
  return FOptions.ConnectionUp ? FOptions.ConnectionUp() : ConnectionKnownUp();
}

TTimePoint TMailDispatcher::CurrentTime() const {
  return FOptions.Clock ? FOptions.Clock() : std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point TMailDispatcher::SteadyTime() const {
  return FOptions.Steady ? FOptions.Steady() : std::chrono::steady_clock::now();
}

void TMailDispatcher::CountHour(TTimePoint Now) {
  int Hour = LocalHour(Now);
  if (Hour == FMsgCurrHour)
    return;
  ReportDropped();
  FMsgCurrCount = 0;
  FMsgCurrHour = Hour;
}

void TMailDispatcher::ReportDropped() {
  if (FDroppedThisHour > 0 && Logger)
    Logger->LogWarning("%d alert e-mails dropped this hour (%02d:00 to %02d:59): limit %d",
                       FDroppedThisHour, FMsgCurrHour, FMsgCurrHour, HourlyLimit);
  FDroppedThisHour = 0;
}

void TMailDispatcher::DropHead() {
  TLockGuard Lock(FMailQueue);
  FMailQueue.Dequeue();
  FFailures = 0;
  FRefused = false;
  FNextAttempt = {};
}

void TMailDispatcher::ProcessQueueHead() {
  CountHour(CurrentTime());
  const auto Now = SteadyTime();
  TMailMessage *Head;
  {
    TLockGuard Lock(FMailQueue);
    if (FMailQueue.Count() == 0)
      return;
    Head = FMailQueue.Peek();
  }
  // Only this thread removes messages, so the head stays valid without the lock.
  if (Now - Head->QueuedSteady > FOptions.MaxAge) {
    if (Logger)
      Logger->LogError(
          "E-mail \"%s\" dropped: not sent within %lld hours of its alert",
          SingleLine(Head->Subject).c_str(),
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::hours>(FOptions.MaxAge).count()));
    AgentMetrics().NoteMailDropped("expired");
    DropHead();
    return;
  }
  if (Now < FNextAttempt || !ConnectionUp())
    return;
  if (FMsgCurrCount >= HourlyLimit) {
    ++FDroppedThisHour;
    AgentMetrics().NoteMailDropped("hourly_limit");
    DropHead();
    return;
  }
  SendHead(*Head, Now);
}

void TMailDispatcher::SendHead(const TMailMessage &Head,
                               std::chrono::steady_clock::time_point Now) {
  using namespace std::chrono;
  const std::string Subject = SingleLine(Head.Subject);
  try {
    Transmit(Head);
    AgentMetrics().NoteMailSent();
    ++FMsgCurrCount;
    DropHead();
  } catch (const std::exception &E) {
    // A transfer cut short by the stop is not a failure of the relay.
    if (Terminated())
      return;
    AgentMetrics().NoteMailFailed();
    auto *Failure = dynamic_cast<const EMailSendError *>(&E);
    if (Failure && Failure->Permanent()) {
      // Refused twice in a row: the relay means it.
      if (FRefused) {
        if (Logger)
          Logger->LogError("E-mail \"%s\" dropped: the mail relay refused it: %s", Subject.c_str(),
                           E.what());
        AgentMetrics().NoteMailDropped("refused");
        DropHead();
        return;
      }
      FRefused = true;
      FNextAttempt = Now + FOptions.FirstRetry;
      return;
    }
    FRefused = false;
    milliseconds Wait = FOptions.FirstRetry * (int64_t{1} << std::min(FFailures, 20));
    Wait = std::min(Wait, FOptions.MaxRetry);
    ++FFailures;
    FNextAttempt = Now + Wait;
    if (Logger)
      Logger->LogWarning("Sending e-mail \"%s\" failed: %s; next attempt in %s", Subject.c_str(),
                         E.what(), FormatWait(Wait).c_str());
  }
}

void TMailDispatcher::Transmit(const TMailMessage &Message) {
  std::string Sender = SenderAddress(FRelay.Sender);
  std::string MessageId =
      "<" + TGuid::NewGuid().ToString().substr(1, 36) + "@" + DomainOf(Sender) + ">";
  std::string Text = BuildMailText(Message, FRelay.Sender, CurrentTime(), MessageId);
  TUpload Upload{Text};

  TCurlEasy Curl;
  TCurlList Recipients;
  for (const std::string &Address : MailAddresses(Message.Target))
    Recipients.Append("<" + Address + ">");
  std::string Host =
      FRelay.Host.find(':') != std::string::npos ? "[" + FRelay.Host + "]" : FRelay.Host;
  std::string Url =
      Format("%s://%s:%d", FRelay.ImplicitTls ? "smtps" : "smtp", Host.c_str(), FRelay.Port);
  std::string EnvelopeSender = "<" + Sender + ">";
  char Error[CURL_ERROR_SIZE] = "";
  CURL *H = Curl.Handle;
  curl_easy_setopt(H, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(H, CURLOPT_ERRORBUFFER, Error);
  curl_easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(H, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(H, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(H, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(H, CURLOPT_XFERINFOFUNCTION, AbortWhenTerminated);
  curl_easy_setopt(H, CURLOPT_XFERINFODATA, static_cast<TCommonWaitableThread *>(this));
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
  curl_easy_setopt(H, CURLOPT_READDATA, &Upload);
  CURLcode Result = curl_easy_perform(H);
  if (Result == CURLE_OK)
    return;
  std::string Reason = Error[0] ? Error : curl_easy_strerror(Result);
  // libcurl words a refused command as "Weird server reply"; the reply code says why.
  long Code = 0;
  if (curl_easy_getinfo(H, CURLINFO_RESPONSE_CODE, &Code) == CURLE_OK && Code >= 400)
    Reason += Format(" (SMTP reply %ld)", Code);
  // 5xx and a refused login will be refused again; anything else (4xx, no connection,
  // a time-out) may pass later.
  bool Permanent = Result == CURLE_LOGIN_DENIED || (Code >= 500 && Code < 600);
  throw EMailSendError(Reason, Permanent);
}
