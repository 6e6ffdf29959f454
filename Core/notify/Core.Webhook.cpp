#include "Core.Webhook.h"

#include "Core.Config.h"
#include "Core.Logger.h"
#include "Core.Uptime.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

TWebhookDispatcher *WebhookDispatcher = nullptr;

namespace {

using TTimePoint = std::chrono::system_clock::time_point;

struct TCurlUrl {
  TCurlUrl() : Handle(curl_url()) {
    if (!Handle)
      throw std::bad_alloc();
  }
  ~TCurlUrl() { curl_url_cleanup(Handle); }
  TCurlUrl(const TCurlUrl &) = delete;
  TCurlUrl &operator=(const TCurlUrl &) = delete;
  // The part, or empty when the address has none.
  std::string Part(CURLUPart Which, unsigned Flags = 0) const {
    char *Text = nullptr;
    if (curl_url_get(Handle, Which, &Text, Flags) != CURLUE_OK || !Text)
      return {};
    std::string Result(Text);
    curl_free(Text);
    return Result;
  }
  CURLU *Handle;
};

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
  void Append(const char *Text) {
    curl_slist *Next = curl_slist_append(List, Text);
    if (!Next)
      throw std::bad_alloc();
    List = Next;
  }
  curl_slist *List = nullptr;
};

// The receiver's answer is not needed; reading it keeps the connection orderly.
size_t DiscardAnswer(char *, size_t Size, size_t Count, void *) {
  return Size * Count;
}

int AbortWhenAsked(void *UserData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto *Abort = static_cast<const std::function<bool()> *>(UserData);
  return *Abort && (*Abort)() ? 1 : 0;
}

int LocalHour(TTimePoint Time) {
  time_t Seconds = std::chrono::system_clock::to_time_t(Time);
  struct tm Local;
  localtime_r(&Seconds, &Local);
  return Local.tm_hour;
}

std::string FormatWait(std::chrono::milliseconds Wait) {
  long long Seconds = Wait.count() / 1000;
  if (Wait.count() < 1000)
    return std::to_string(Wait.count()) + " ms";
  if (Seconds < 60)
    return std::to_string(Seconds) + " s";
  std::string Text = std::to_string(Seconds / 60) + " min";
  if (Seconds % 60)
    Text += " " + std::to_string(Seconds % 60) + " s";
  return Text;
}

// An address a post connects to, IPv4 ones (also those inside an IPv6 address) as
// a number in host order.
struct TPeer {
  std::optional<uint32_t> V4;
  in6_addr V6{};
  uint16_t Port = 0;
};

// The IPv4 address an IPv6 address carries: IPv4-mapped (::ffff:a.b.c.d),
// IPv4-compatible (::a.b.c.d) or the NAT64 prefix 64:ff9b::/96.
std::optional<uint32_t> EmbeddedIPv4(const in6_addr &Address) {
  const uint8_t *B = Address.s6_addr;
  static constexpr uint8_t Nat64[12] = {0, 0x64, 0xff, 0x9b};
  const bool Zero10 = std::all_of(B, B + 10, [](uint8_t Byte) { return Byte == 0; });
  const bool Mapped = Zero10 && B[10] == 0xff && B[11] == 0xff;
  const bool Compatible = Zero10 && B[10] == 0 && B[11] == 0;
  uint32_t V4 = (uint32_t{B[12]} << 24) | (uint32_t{B[13]} << 16) | (uint32_t{B[14]} << 8) | B[15];
  // :: and ::1 are IPv6's own unspecified and loopback addresses.
  if (Mapped || (Compatible && V4 > 1) || std::memcmp(B, Nat64, 12) == 0)
    return V4;
  return std::nullopt;
}

std::optional<TPeer> PeerOf(const sockaddr *Address, socklen_t Length) {
  TPeer Peer;
  if (Address->sa_family == AF_INET && Length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in In;
    std::memcpy(&In, Address, sizeof(In));
    Peer.V4 = ntohl(In.sin_addr.s_addr);
    Peer.Port = ntohs(In.sin_port);
    return Peer;
  }
  if (Address->sa_family == AF_INET6 && Length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 In6;
    std::memcpy(&In6, Address, sizeof(In6));
    Peer.V6 = In6.sin6_addr;
    Peer.V4 = EmbeddedIPv4(In6.sin6_addr);
    Peer.Port = ntohs(In6.sin6_port);
    return Peer;
  }
  return std::nullopt;
}

bool SameAddress(const TPeer &Peer, const sockaddr *Address) {
  if (Address->sa_family == AF_INET) {
    const auto *In = reinterpret_cast<const sockaddr_in *>(Address);
    return Peer.V4 && *Peer.V4 == ntohl(In->sin_addr.s_addr);
  }
  if (Address->sa_family == AF_INET6 && !Peer.V4) {
    const auto *In6 = reinterpret_cast<const sockaddr_in6 *>(Address);
    return std::memcmp(&In6->sin6_addr, &Peer.V6, sizeof(in6_addr)) == 0;
  }
  return false;
}

// Loopback, unspecified (which reaches this host) or one of this machine's addresses.
bool OnThisHost(const TPeer &Peer) {
  static const in6_addr Unspecified{};
  if (Peer.V4 && ((*Peer.V4 >> 24) == 127 || (*Peer.V4 >> 24) == 0))
    return true;
  if (!Peer.V4 && (IN6_IS_ADDR_LOOPBACK(&Peer.V6) ||
                   std::memcmp(&Peer.V6, &Unspecified, sizeof(in6_addr)) == 0))
    return true;
  ifaddrs *List = nullptr;
  if (getifaddrs(&List) != 0)
    return false;
  bool Found = false;
  for (const ifaddrs *Item = List; Item && !Found; Item = Item->ifa_next)
    Found = Item->ifa_addr && SameAddress(Peer, Item->ifa_addr);
  freeifaddrs(List);
  return Found;
}

// "command port" or "metrics port" when Port is one the agent listens on.
std::string OwnPortName(uint16_t Port) {
  if (Port == 0)
    return {};
  if (Port == AgentConfig.Port)
    return "command port";
  std::string Address;
  int MetricsPort = 0;
  if (SplitListenAddress(AgentConfig.MetricsListen, Address, MetricsPort) && Port == MetricsPort)
    return "metrics port";
  return {};
}

std::string PeerRefusal(const TPeer &Peer) {
  static const in6_addr AwsMetadata = [] {
    in6_addr Address{};
    inet_pton(AF_INET6, "fd00:ec2::254", &Address);
    return Address;
  }();
  if (Peer.V4 && (*Peer.V4 >> 16) == 0xA9FE) // 169.254.0.0/16
    return "a link-local address";
  if (!Peer.V4 && IN6_IS_ADDR_LINKLOCAL(&Peer.V6))
    return "a link-local address";
  if ((Peer.V4 && *Peer.V4 == 0x646464C8) || // 100.100.100.200
      (!Peer.V4 && std::memcmp(&Peer.V6, &AwsMetadata, sizeof(in6_addr)) == 0))
    return "a cloud metadata address";
  const std::string Own = OwnPortName(Peer.Port);
  if (!Own.empty() && OnThisHost(Peer))
    return Format("the agent's own %s (%u)", Own.c_str(), static_cast<unsigned>(Peer.Port));
  return {};
}

// The address of a numeric host in any spelling the resolver takes: IPv6 in
// brackets, IPv4 dotted or not, in decimal, octal or hexadecimal.
std::optional<TPeer> NumericHost(std::string Host, uint16_t Port) {
  TPeer Peer;
  Peer.Port = Port;
  if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']') {
    Host = Host.substr(1, Host.size() - 2);
    if (inet_pton(AF_INET6, Host.c_str(), &Peer.V6) != 1)
      return std::nullopt;
    Peer.V4 = EmbeddedIPv4(Peer.V6);
    return Peer;
  }
  if (!Host.empty() && Host.back() == '.')
    Host.pop_back();
  in_addr V4;
  if (Host.empty() || Host.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string::npos ||
      inet_aton(Host.c_str(), &V4) == 0)
    return std::nullopt;
  Peer.V4 = ntohl(V4.s_addr);
  return Peer;
}

// Why the host of an address may not be posted to, as far as its text tells.
std::string HostRefusal(const std::string &Host, uint16_t Port) {
  if (auto Peer = NumericHost(Host, Port))
    return PeerRefusal(*Peer);
  std::string Lower = Host;
  std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  if (Lower == "localhost" || Lower == "localhost.") {
    const std::string Own = OwnPortName(Port);
    if (!Own.empty())
      return Format("the agent's own %s (%u)", Own.c_str(), static_cast<unsigned>(Port));
  }
  return {};
}

// libcurl asks this for every connection: an address the rules refuse gets no
// socket, and the reason is kept for the error.
curl_socket_t OpenCheckedSocket(void *UserData, curlsocktype, curl_sockaddr *Address) {
  auto *Refusal = static_cast<std::string *>(UserData);
  std::string Reason = RefusedWebhookAddress(&Address->addr, Address->addrlen);
  if (!Reason.empty()) {
    *Refusal = Reason;
    return CURL_SOCKET_BAD;
  }
  return ::socket(Address->family, Address->socktype | SOCK_CLOEXEC, Address->protocol);
}

// One POST, set up for curl_easy_perform or a multi handle.
class TWebhookPost {
public:
  TWebhookPost(const std::string &Url, const std::string &Body, const std::string &CaFile,
               std::chrono::milliseconds Timeout);
  TWebhookPost(const TWebhookPost &) = delete;
  TWebhookPost &operator=(const TWebhookPost &) = delete;
  CURL *Handle() const { return FCurl.Handle; }
  // Throws EWebhookError unless the transfer ended with Result CURLE_OK and a 2xx
  // status.
  void Finish(CURLcode Result) const;

private:
  TCurlEasy FCurl;
  TCurlList FHeaders;
  std::string FUrl;
  std::string FRefusal; // why an address was not connected to
};

TWebhookPost::TWebhookPost(const std::string &Url, const std::string &Body,
                           const std::string &CaFile, std::chrono::milliseconds Timeout)
    : FUrl(Url) {
  try {
    CheckWebhookUrl(Url);
  } catch (const std::invalid_argument &E) {
    throw EWebhookError(E.what(), true, E.what());
  }
  FHeaders.Append("Content-Type: application/json");
  CURL *H = FCurl.Handle;
  curl_easy_setopt(H, CURLOPT_URL, FUrl.c_str());
  curl_easy_setopt(H, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(H, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(H, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<int64_t>(Timeout.count(), 10000)));
  curl_easy_setopt(H, CURLOPT_TIMEOUT_MS, static_cast<long>(Timeout.count()));
  curl_easy_setopt(H, CURLOPT_HTTPHEADER, FHeaders.List);
  curl_easy_setopt(H, CURLOPT_USERAGENT, "Vantor");
  // Copied: the notice may go before the transfer is taken down.
  curl_easy_setopt(H, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body.size()));
  curl_easy_setopt(H, CURLOPT_COPYPOSTFIELDS, Body.c_str());
  curl_easy_setopt(H, CURLOPT_WRITEFUNCTION, DiscardAnswer);
  curl_easy_setopt(H, CURLOPT_OPENSOCKETFUNCTION, OpenCheckedSocket);
  curl_easy_setopt(H, CURLOPT_OPENSOCKETDATA, &FRefusal);
  if (!CaFile.empty())
    curl_easy_setopt(H, CURLOPT_CAINFO, CaFile.c_str());
}

void TWebhookPost::Finish(CURLcode Result) const {
  const std::string Where = MaskedUrl(FUrl);
  if (Result != CURLE_OK && !FRefusal.empty()) {
    const std::string Reason = "The webhook host resolves to " + FRefusal;
    throw EWebhookError(Reason + " (" + Where + ")", true, Reason);
  }
  if (Result != CURLE_OK) {
    // libcurl's text may quote the address with its token.
    std::string Reason = curl_easy_strerror(Result);
    bool Permanent = Result == CURLE_UNSUPPORTED_PROTOCOL || Result == CURLE_URL_MALFORMAT;
    throw EWebhookError(Reason + " (" + Where + ")", Permanent, "no connection");
  }
  long Status = 0;
  curl_easy_getinfo(FCurl.Handle, CURLINFO_RESPONSE_CODE, &Status);
  if (Status >= 200 && Status < 300)
    return;
  // Redirects are not followed: a moved address is the user's to fix, like a 4xx.
  bool Permanent = Status < 500 && Status != 408 && Status != 429;
  throw EWebhookError(Format("HTTP status %ld from %s", Status, Where.c_str()), Permanent,
                      Format("HTTP status %ld", Status));
}

std::string ReceiverKey(const std::string &Url) {
  TCurlUrl Parsed;
  if (curl_url_set(Parsed.Handle, CURLUPART_URL, Url.c_str(), 0) != CURLUE_OK)
    return Url;
  std::string Host = Parsed.Part(CURLUPART_HOST);
  std::transform(Host.begin(), Host.end(), Host.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Parsed.Part(CURLUPART_SCHEME) + "://" + Host + ":" +
         Parsed.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

} // namespace

std::string RefusedWebhookAddress(const sockaddr *Address, socklen_t Length) {
  std::optional<TPeer> Peer = PeerOf(Address, Length);
  return Peer ? PeerRefusal(*Peer) : std::string();
}

void CheckWebhookUrl(const std::string &Url) {
  if (Url.size() > 2048)
    throw std::invalid_argument("The webhook address is longer than 2048 characters");
  if (std::any_of(Url.begin(), Url.end(),
                  [](char C) { return static_cast<unsigned char>(C) <= 32 || C == 127; }))
    throw std::invalid_argument("The webhook address holds white space or a control character");
  TCurlUrl Parsed;
  if (curl_url_set(Parsed.Handle, CURLUPART_URL, Url.c_str(), 0) != CURLUE_OK)
    throw std::invalid_argument("The webhook address is not a valid http:// or https:// URL");
  std::string Scheme = Parsed.Part(CURLUPART_SCHEME);
  if (Scheme != "http" && Scheme != "https")
    throw std::invalid_argument("The webhook address must start with http:// or https://");
  const std::string Host = Parsed.Part(CURLUPART_HOST);
  if (Host.empty())
    throw std::invalid_argument("The webhook address has no host");
  const int Port = std::atoi(Parsed.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  const std::string Refusal = HostRefusal(Host, static_cast<uint16_t>(Port));
  if (!Refusal.empty())
    throw std::invalid_argument("The webhook address is " + Refusal);
}

std::string MaskedUrl(const std::string &Url) {
  TCurlUrl Parsed;
  if (curl_url_set(Parsed.Handle, CURLUPART_URL, Url.c_str(), 0) != CURLUE_OK)
    return "(an address that is not a valid URL)";
  std::string Text = Parsed.Part(CURLUPART_SCHEME) + "://";
  if (!Parsed.Part(CURLUPART_USER).empty() || !Parsed.Part(CURLUPART_PASSWORD).empty())
    Text += "***@";
  std::string Host = Parsed.Part(CURLUPART_HOST);
  Text += Host;
  std::string Port = Parsed.Part(CURLUPART_PORT);
  if (!Port.empty())
    Text += ":" + Port;
  Text += Parsed.Part(CURLUPART_PATH);
  if (!Parsed.Part(CURLUPART_QUERY).empty())
    Text += "?***";
  return Text;
}

void PostWebhook(const std::string &Url, const std::string &Body, const std::string &CaFile,
                 std::chrono::milliseconds Timeout, const std::function<bool()> &Abort) {
  TWebhookPost Post(Url, Body, CaFile, Timeout);
  CURL *H = Post.Handle();
  curl_easy_setopt(H, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(H, CURLOPT_XFERINFOFUNCTION, AbortWhenAsked);
  curl_easy_setopt(H, CURLOPT_XFERINFODATA, &Abort);
  Post.Finish(curl_easy_perform(H));
}

struct TWebhookDispatcher::TMulti {
  TMulti() : Handle(curl_multi_init()) {
    if (!Handle)
      throw std::runtime_error("Cannot create a libcurl multi handle");
  }
  ~TMulti() { curl_multi_cleanup(Handle); }
  TMulti(const TMulti &) = delete;
  TMulti &operator=(const TMulti &) = delete;
  CURLM *Handle;
};

// One receiver's queue: its head is posted, retried or dropped; the notices
// behind it wait.
struct TWebhookDispatcher::TReceiver {
  std::deque<std::unique_ptr<TWebhookMessage>> Queue; // under FQueueLock
  int Failures = 0;
  bool Refused = false;
  TSteadyPoint NextAttempt{};
  std::optional<TSteadyPoint> LastStart; // of the latest post
  TSteadyPoint Attempt{}; // when the post in flight started: its back-off counts from here
  std::unique_ptr<TWebhookPost> InFlight; // the head's post while it runs
};

TWebhookDispatcher::TWebhookDispatcher(TOptions Options)
    : TWaitableThread(false), FOptions(std::move(Options)), FMulti(std::make_unique<TMulti>()) {
  Start();
}

TWebhookDispatcher::~TWebhookDispatcher() {
  StopAndWait();
  AbandonPosts();
}

void TWebhookDispatcher::TerminatedSet() {
  TWaitableThread::TerminatedSet();
  curl_multi_wakeup(FMulti->Handle);
}

void TWebhookDispatcher::Queue(std::unique_ptr<TWebhookMessage> Message) {
  Message->Queued = CurrentTime();
  Message->QueuedSteady = SteadyTime();
  const std::string Key = ReceiverKey(Message->Url);
  {
    std::lock_guard Lock(FQueueLock);
    auto &Receiver = FReceivers[Key];
    if (!Receiver)
      Receiver = std::make_unique<TReceiver>();
    Receiver->Queue.push_back(std::move(Message));
  }
  curl_multi_wakeup(FMulti->Handle);
}

int TWebhookDispatcher::QueuedCount() {
  std::lock_guard Lock(FQueueLock);
  size_t Count = 0;
  for (const auto &[Key, Receiver] : FReceivers)
    Count += Receiver->Queue.size();
  return static_cast<int>(Count);
}

void TWebhookDispatcher::ProtectedExecute() {
  const int WaitMs = static_cast<int>(std::max<int64_t>(FOptions.WakeInterval.count(), 1));
  while (!Terminated()) {
    StartDuePosts();
    int Running = 0;
    curl_multi_perform(FMulti->Handle, &Running);
    FinishPosts();
    if (Terminated())
      break;
    curl_multi_poll(FMulti->Handle, nullptr, 0, WaitMs, nullptr);
  }
  AbandonPosts();
  ReportDropped();
}

TWebhookDispatcher::TTimePoint TWebhookDispatcher::CurrentTime() const {
  return FOptions.Clock ? FOptions.Clock() : std::chrono::system_clock::now();
}

TWebhookDispatcher::TSteadyPoint TWebhookDispatcher::SteadyTime() const {
  return FOptions.Steady ? FOptions.Steady() : std::chrono::steady_clock::now();
}

std::vector<TWebhookDispatcher::TReceiver *> TWebhookDispatcher::Receivers() {
  std::lock_guard Lock(FQueueLock);
  std::erase_if(FReceivers, [](const auto &Entry) {
    return Entry.second->Queue.empty() && !Entry.second->InFlight;
  });
  std::vector<TReceiver *> Result;
  for (const auto &[Key, Receiver] : FReceivers)
    Result.push_back(Receiver.get());
  return Result;
}

TWebhookMessage *TWebhookDispatcher::Head(TReceiver &Receiver) {
  std::lock_guard Lock(FQueueLock);
  return Receiver.Queue.empty() ? nullptr : Receiver.Queue.front().get();
}

void TWebhookDispatcher::CountHour(TTimePoint Now) {
  int Hour = LocalHour(Now);
  if (Hour == FCurrHour)
    return;
  ReportDropped();
  FCurrCount = 0;
  FCurrHour = Hour;
}

void TWebhookDispatcher::ReportDropped() {
  if (FDroppedThisHour > 0 && Logger)
    Logger->LogWarning("%d webhook notices dropped this hour (%02d:00 to %02d:59): limit %d",
                       FDroppedThisHour, FCurrHour, FCurrHour, HourlyLimit);
  FDroppedThisHour = 0;
}

void TWebhookDispatcher::DropHead(TReceiver &Receiver) {
  std::lock_guard Lock(FQueueLock);
  Receiver.Queue.pop_front();
  Receiver.Failures = 0;
  Receiver.Refused = false;
  Receiver.NextAttempt = {};
}

void TWebhookDispatcher::StartDuePosts() {
  CountHour(CurrentTime());
  const TSteadyPoint Now = SteadyTime();
  for (TReceiver *Receiver : Receivers())
    if (!Receiver->InFlight)
      StartHead(*Receiver, Now);
}

void TWebhookDispatcher::StartHead(TReceiver &Receiver, TSteadyPoint Now) {
  // Only this thread removes notices, so the head stays valid without the lock.
  TWebhookMessage *Notice = Head(Receiver);
  if (!Notice)
    return;
  if (Now - Notice->QueuedSteady > FOptions.MaxAge) {
    if (Logger)
      Logger->LogError(
          "Webhook notice \"%s\" to %s dropped: not posted within %lld hours",
          Notice->Title.c_str(), MaskedUrl(Notice->Url).c_str(),
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::hours>(FOptions.MaxAge).count()));
    DropHead(Receiver);
    return;
  }
  bool Up = FOptions.ConnectionUp ? FOptions.ConnectionUp() : ConnectionKnownUp();
  // One post per receiver and wake-up interval, of real time (the paces the dispatcher
  // keeps, not the notices' waits, which tests drive through FOptions.Steady).
  const auto Real = std::chrono::steady_clock::now();
  if (Now < Receiver.NextAttempt || !Up ||
      (Receiver.LastStart && Real - *Receiver.LastStart < FOptions.WakeInterval))
    return;
  if (FCurrCount >= HourlyLimit) {
    ++FDroppedThisHour;
    DropHead(Receiver);
    return;
  }
  // Posts under way may still fill the hour.
  if (FCurrCount + FInFlight >= HourlyLimit)
    return;
  Receiver.LastStart = Real;
  Receiver.Attempt = Now;
  try {
    Receiver.InFlight = std::make_unique<TWebhookPost>(Notice->Url, Notice->Body, FOptions.CaFile,
                                                       FOptions.Timeout);
  } catch (const EWebhookError &E) {
    PostFailed(Receiver, *Notice, E, Now);
    return;
  }
  CURL *H = Receiver.InFlight->Handle();
  curl_easy_setopt(H, CURLOPT_PRIVATE, &Receiver);
  if (curl_multi_add_handle(FMulti->Handle, H) != CURLM_OK) {
    Receiver.InFlight.reset();
    return;
  }
  ++FInFlight;
}

void TWebhookDispatcher::FinishPosts() {
  int Left = 0;
  while (CURLMsg *Message = curl_multi_info_read(FMulti->Handle, &Left)) {
    if (Message->msg != CURLMSG_DONE)
      continue;
    CURL *H = Message->easy_handle;
    const CURLcode Result = Message->data.result;
    char *Private = nullptr;
    curl_easy_getinfo(H, CURLINFO_PRIVATE, &Private);
    auto &Receiver = *reinterpret_cast<TReceiver *>(Private);
    curl_multi_remove_handle(FMulti->Handle, H);
    --FInFlight;
    std::unique_ptr<TWebhookPost> Post = std::move(Receiver.InFlight);
    const TWebhookMessage &Notice = *Head(Receiver);
    try {
      Post->Finish(Result);
      ++FCurrCount;
      DropHead(Receiver);
    } catch (const EWebhookError &E) {
      PostFailed(Receiver, Notice, E, Receiver.Attempt);
    }
  }
}

// Posts still under way when the dispatcher stops are given up.
void TWebhookDispatcher::AbandonPosts() {
  std::lock_guard Lock(FQueueLock);
  for (const auto &[Key, Receiver] : FReceivers)
    if (Receiver->InFlight) {
      curl_multi_remove_handle(FMulti->Handle, Receiver->InFlight->Handle());
      Receiver->InFlight.reset();
      --FInFlight;
    }
}

void TWebhookDispatcher::PostFailed(TReceiver &Receiver, const TWebhookMessage &Notice,
                                    const EWebhookError &E, TSteadyPoint Now) {
  using namespace std::chrono;
  if (E.Permanent()) {
    if (Receiver.Refused) {
      if (Logger)
        Logger->LogError("Webhook notice \"%s\" dropped: %s", Notice.Title.c_str(), E.what());
      DropHead(Receiver);
      return;
    }
    Receiver.Refused = true;
    Receiver.NextAttempt = Now + FOptions.FirstRetry;
    return;
  }
  Receiver.Refused = false;
  milliseconds Wait = FOptions.FirstRetry * (int64_t{1} << std::min(Receiver.Failures, 20));
  Wait = std::min(Wait, FOptions.MaxRetry);
  ++Receiver.Failures;
  Receiver.NextAttempt = Now + Wait;
  if (Logger)
    Logger->LogWarning("Posting webhook notice \"%s\" failed: %s; next attempt in %s",
                       Notice.Title.c_str(), E.what(), FormatWait(Wait).c_str());
}
