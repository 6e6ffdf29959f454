/*
 * Posts JSON bodies to web addresses with libcurl, either one post that blocks its caller or
 * several side by side for a dispatcher. Both ways build a TWebhookPost, which checks the address
 * and sets up the transfer, and end in Finish, which turns the transfer's result into success or
 * an EWebhookError. PostWebhook runs its post to the end itself. THttpTransport keeps the posts
 * under way in FPosts, keyed by curl handle: Start adds one, Collect moves them forward and
 * reports the ended ones by lane, and Abandon drops the rest. TWebhookDispatcher joins that
 * transport to the queueing of TDispatcher.
 */
#include "Core.Webhook.h"

#include "Core.Curl.h"
#include "Core.Logger.h"
#include "Core.Metrics.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

namespace {

using TTimePoint = std::chrono::system_clock::time_point;

// The receiver's answer is not needed; reading it keeps the connection orderly.
size_t DiscardAnswer(char *, size_t Size, size_t Count, void *) {
  // Any other number than the bytes handed over would make libcurl end the transfer with a write
  // error.
  return Size * Count;
}

// A result other than 0 makes libcurl break off the transfer, which Finish then reports as a
// failure that is not permanent. An empty Abort never breaks off.
int AbortWhenAsked(void *UserData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto *Abort = static_cast<const std::function<bool()> *>(UserData);
  return *Abort && (*Abort)() ? 1 : 0;
}

// The rules of a post's connections and why one was not made.
struct TConnectionCheck {
  TWebhookOwnPorts Own;
  // Set by OpenCheckedSocket, read by Finish; empty while no connection has been refused.
  std::string Refusal;
};

// libcurl asks this for every connection: an address the rules refuse gets no
// socket, and the reason is kept for the error.
curl_socket_t OpenCheckedSocket(void *UserData, curlsocktype, curl_sockaddr *Address) {
  auto *Check = static_cast<TConnectionCheck *>(UserData);
  std::string Reason = RefusedWebhookAddress(&Address->addr, Address->addrlen, Check->Own);
  if (!Reason.empty()) {
    // The callback can only tell libcurl that there is no socket, so the reason travels to Finish
    // through Check.
    Check->Refusal = Reason;
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec keeps the connection from being inherited by programs the process starts.
  return ::socket(Address->family, Address->socktype | SOCK_CLOEXEC, Address->protocol);
}

// One POST, set up for curl_easy_perform or a multi handle.
class TWebhookPost {
public:
  TWebhookPost(const std::string &Url, const std::string &Body, const std::string &CaFile,
               std::chrono::milliseconds Timeout, const TWebhookOwnPorts &Own);
  // Not copyable, because libcurl holds the address of FCheck and the header list while the
  // transfer lives.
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
  TConnectionCheck FCheck;
};

TWebhookPost::TWebhookPost(const std::string &Url, const std::string &Body,
                           const std::string &CaFile, std::chrono::milliseconds Timeout,
                           const TWebhookOwnPorts &Own)
    : FUrl(Url), FCheck{Own, {}} {
  // The address text is checked before anything is sent. A bad address will not get better by
  // waiting, so the exception is translated into a permanent EWebhookError whose summary is the
  // same reason.
  try {
    CheckWebhookUrl(Url, Own);
  } catch (const std::invalid_argument &E) {
    throw EWebhookError(E.what(), true, E.what());
  }
  FHeaders.Append("Content-Type: application/json");
  CURL *H = FCurl.Handle;
  curl_easy_setopt(H, CURLOPT_URL, FUrl.c_str());
  curl_easy_setopt(H, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect could lead to an address that CheckWebhookUrl never saw; with following off, a 3xx
  // status reaches Finish as the final answer.
  curl_easy_setopt(H, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would not go together with several
  // threads.
  curl_easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
  // The smaller of both limits: a Timeout of 30000 ms leaves 10000 ms for connecting, one of 5000
  // ms leaves 5000.
  curl_easy_setopt(H, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<int64_t>(Timeout.count(), 10000)));
  curl_easy_setopt(H, CURLOPT_TIMEOUT_MS, static_cast<long>(Timeout.count()));
  curl_easy_setopt(H, CURLOPT_HTTPHEADER, FHeaders.List);
  curl_easy_setopt(H, CURLOPT_USERAGENT, "Vantor");
  // Copied: the notice may go before the transfer is taken down.
  curl_easy_setopt(H, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body.size()));
  // The size must be set before this call: libcurl copies as many bytes as it has been told, and
  // without a size it would stop at the first zero byte.
  curl_easy_setopt(H, CURLOPT_COPYPOSTFIELDS, Body.c_str());
  curl_easy_setopt(H, CURLOPT_WRITEFUNCTION, DiscardAnswer);
  curl_easy_setopt(H, CURLOPT_OPENSOCKETFUNCTION, OpenCheckedSocket);
  curl_easy_setopt(H, CURLOPT_OPENSOCKETDATA, &FCheck);
  if (!CaFile.empty())
    curl_easy_setopt(H, CURLOPT_CAINFO, CaFile.c_str());
}

void TWebhookPost::Finish(CURLcode Result) const {
  const std::string Where = MaskedUrl(FUrl);
  // A refusal counts only when the transfer failed as a whole. A host with several addresses, one
  // of them refused, may still have been reached through another, and then the result is CURLE_OK.
  if (Result != CURLE_OK && !FCheck.Refusal.empty()) {
    const std::string Reason = "The webhook host resolves to " + FCheck.Refusal;
    throw EWebhookError(Reason + " (" + Where + ")", true, Reason);
  }
  if (Result != CURLE_OK) {
    // libcurl's text may quote the address with its token.
    std::string Reason = curl_easy_strerror(Result);
    // Only a wrong scheme or a malformed address is final; time-outs, failed lookups and broken
    // connections may pass, so they can be tried again.
    bool Permanent = Result == CURLE_UNSUPPORTED_PROTOCOL || Result == CURLE_URL_MALFORMAT;
    throw EWebhookError(Reason + " (" + Where + ")", Permanent, "no connection");
  }
  long Status = 0;
  curl_easy_getinfo(FCurl.Handle, CURLINFO_RESPONSE_CODE, &Status);
  if (Status >= 200 && Status < 300)
    return;
  // Redirects are not followed: a moved address is the user's to fix, like a 4xx.
  bool Permanent = Status < 500 && Status != 408 && Status != 429;
  // Examples: 301 and 404 are permanent, while 408, 429 and 503 are not. The full text names the
  // masked address, the summary only the status.
  throw EWebhookError(Format("HTTP status %ld from %s", Status, Where.c_str()), Permanent,
                      Format("HTTP status %ld", Status));
}

} // namespace

void PostWebhook(const std::string &Url, const std::string &Body, const std::string &CaFile,
                 std::chrono::milliseconds Timeout, const TWebhookOwnPorts &Own,
                 const std::function<bool()> &Abort) {
  TWebhookPost Post(Url, Body, CaFile, Timeout, Own);
  CURL *H = Post.Handle();
  // libcurl leaves progress reporting off by default and would then never call AbortWhenAsked. The
  // pointer to Abort stays valid because the transfer ends within this function.
  curl_easy_setopt(H, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(H, CURLOPT_XFERINFOFUNCTION, AbortWhenAsked);
  curl_easy_setopt(H, CURLOPT_XFERINFODATA, &Abort);
  Post.Finish(curl_easy_perform(H));
}

namespace {

// Posts of different receivers run side by side on one multi handle.
class THttpTransport final : public IDispatchTransport {
public:
  THttpTransport(std::string CaFile, std::chrono::milliseconds Timeout, TWebhookOwnPorts Own)
      : FCaFile(std::move(CaFile)), FTimeout(Timeout), FOwn(Own) {}
  ~THttpTransport() override { Abandon(); }

  void Start(const std::string &Lane, const TDispatchItem &Item, const TStopping &) override;
  std::vector<TOutcome> Collect() override;
  void Wait(std::chrono::milliseconds Wait) override {
    // Returns early when a transfer has something to do or Wake is called, otherwise after the
    // given time.
    curl_multi_poll(FMulti.Handle, nullptr, 0, static_cast<int>(Wait.count()), nullptr);
  }
  // curl_multi_wakeup is the multi function that may be called from another thread while Wait is
  // polling.
  void Wake() override { curl_multi_wakeup(FMulti.Handle); }
  void Abandon() override;

  // Adds the masked address itself, since there is no reason text here; the reasons built by
  // Finish already name it.
  std::string ExpiredLine(const TDispatchItem &Item, long long Hours) const override {
    const auto &Notice = static_cast<const TWebhookMessage &>(Item);
    return Format("Webhook notice \"%s\" to %s dropped: not posted within %lld hours",
                  Notice.Title.c_str(), MaskedUrl(Notice.Url).c_str(), Hours);
  }
  std::string RefusedLine(const TDispatchItem &Item, const std::string &Reason) const override {
    return Format("Webhook notice \"%s\" dropped: %s", Title(Item).c_str(), Reason.c_str());
  }
  std::string RetryLine(const TDispatchItem &Item, const std::string &Reason,
                        const std::string &Wait) const override {
    return Format("Posting webhook notice \"%s\" failed: %s; next attempt in %s",
                  Title(Item).c_str(), Reason.c_str(), Wait.c_str());
  }
  std::string LimitLine(int Dropped, int Hour, int Limit) const override {
    // For hour 14 the span reads "14:00 to 14:59".
    return Format("%d webhook notices dropped this hour (%02d:00 to %02d:59): limit %d", Dropped,
                  Hour, Hour, Limit);
  }

private:
  static const std::string &Title(const TDispatchItem &Item) {
    // The downcast holds because TWebhookDispatcher::Queue accepts nothing but TWebhookMessage.
    return static_cast<const TWebhookMessage &>(Item).Title;
  }
  struct TInFlight {
    std::string Lane;
    std::unique_ptr<TWebhookPost> Post;
  };

  const std::string FCaFile;
  const std::chrono::milliseconds FTimeout;
  const TWebhookOwnPorts FOwn;
  TCurlMulti FMulti;
  // Owns each post from Start until Collect or Abandon takes it out; the handle must leave FMulti
  // before its post is destroyed.
  std::map<CURL *, TInFlight> FPosts;
};

void THttpTransport::Start(const std::string &Lane, const TDispatchItem &Item, const TStopping &) {
  const auto &Notice = static_cast<const TWebhookMessage &>(Item);
  // Throws for an address the rules refuse, before anything has been added to the multi handle or
  // FPosts.
  auto Post = std::make_unique<TWebhookPost>(Notice.Url, Notice.Body, FCaFile, FTimeout, FOwn);
  CURL *H = Post->Handle();
  if (curl_multi_add_handle(FMulti.Handle, H) != CURLM_OK)
    throw std::runtime_error("Cannot start the post (" + MaskedUrl(Notice.Url) + ")");
  FPosts[H] = TInFlight{Lane, std::move(Post)};
}

std::vector<IDispatchTransport::TOutcome> THttpTransport::Collect() {
  int Running = 0;
  // Moves all posts on as far as they can go without blocking; the loop below then picks up those
  // that ended.
  curl_multi_perform(FMulti.Handle, &Running);
  std::vector<TOutcome> Done;
  int Left = 0;
  while (CURLMsg *Message = curl_multi_info_read(FMulti.Handle, &Left)) {
    if (Message->msg != CURLMSG_DONE)
      continue;
    // Handle and result are copied first, because the message is no longer valid once its handle
    // has been removed.
    CURL *H = Message->easy_handle;
    const CURLcode Result = Message->data.result;
    curl_multi_remove_handle(FMulti.Handle, H);
    auto Found = FPosts.find(H);
    if (Found == FPosts.end())
      continue;
    // Taken out of the map before Finish, so the post is freed at the end of this round whether
    // Finish returns or throws.
    TInFlight Post = std::move(Found->second);
    FPosts.erase(Found);
    try {
      Post.Post->Finish(Result);
      Done.push_back({Post.Lane, nullptr});
    } catch (const std::exception &) {
      // The failure is handed over as an exception pointer, so one failed post does not keep the
      // outcomes of the others from being returned.
      Done.push_back({Post.Lane, std::current_exception()});
    }
  }
  return Done;
}

// Posts still under way when the dispatcher stops are given up.
void THttpTransport::Abandon() {
  // All handles leave the multi handle first; clearing the map then frees the easy handles, which
  // libcurl wants detached by that time.
  for (const auto &[Handle, Post] : FPosts)
    curl_multi_remove_handle(FMulti.Handle, Handle);
  FPosts.clear();
}

TDispatcher::TOptions WebhookOptions(const TWebhookDispatcher::TOptions &Options) {
  // Copies only the TDispatcher part of the options. LanePace and the three counters are then
  // overwritten, whatever the caller had put there.
  TDispatcher::TOptions Result = Options;
  // One post per receiver and wake-up interval.
  Result.LanePace = Options.WakeInterval;
  Result.Counters.Delivered = [] { AgentMetrics().NoteWebhookSent(); };
  Result.Counters.Failed = [] { AgentMetrics().NoteWebhookFailed(); };
  Result.Counters.Dropped = [](const char *Reason) { AgentMetrics().NoteWebhookDropped(Reason); };
  return Result;
}

} // namespace

// CaFile, Timeout and OwnPorts go to the transport, the remaining options to the base class, and
// work begins only once both are built.
TWebhookDispatcher::TWebhookDispatcher(TOptions Options)
    : TDispatcher(
          std::make_unique<THttpTransport>(Options.CaFile, Options.Timeout, Options.OwnPorts),
          WebhookOptions(Options)) {
  Start();
}

TWebhookDispatcher::~TWebhookDispatcher() {
  StopAndWait();
}

void TWebhookDispatcher::Queue(std::unique_ptr<TWebhookMessage> Message) {
  // Worked out before the message is moved: within one call, the move could come before the
  // address is read.
  const std::string Lane = WebhookReceiverKey(Message->Url);
  Enqueue(Lane, std::move(Message));
}
