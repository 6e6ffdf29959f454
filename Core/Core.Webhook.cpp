/*
 * Keeps alert notices in a queue and posts them one at a time from a worker thread. Queue stamps a
 * message and wakes the thread, which looks at the head alone and either posts it through
 * PostWebhook, leaves it for a later wake-up or drops it. A post ends in a plain return or an
 * EWebhookError, and that outcome sets the retry state which the next look at the head reads.
 * FQueueLock guards the deque; the counters and retry fields belong to the worker thread and need
 * no lock.
 */
#include "Core.Webhook.h"

#include "Core.Logger.h"
#include "Core.Uptime.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>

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
  std::string Part(CURLUPart Which) const {
    char *Text = nullptr;
    if (curl_url_get(Handle, Which, &Text, 0) != CURLUE_OK || !Text)
      return {};
    // curl_url_get hands over memory that libcurl allocated, so the text is copied out and
    // released with curl_free.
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
    // On failure curl_slist_append returns null and leaves the old list intact, so List is
    // replaced only on success and the destructor still frees the earlier entries.
    curl_slist *Next = curl_slist_append(List, Text);
    if (!Next)
      throw std::bad_alloc();
    List = Next;
  }
  curl_slist *List = nullptr;
};

// The receiver's answer is not needed; reading it keeps the connection orderly.
size_t DiscardAnswer(char *, size_t Size, size_t Count, void *) {
  // Returning fewer bytes than were offered would make libcurl fail the transfer with a write
  // error.
  return Size * Count;
}

// A non-zero result makes libcurl abort the transfer. An empty function is tested for first,
// because calling one throws.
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

// Fractions of a second are cut off above 999 ms: 500 gives "500 ms", 1500 gives "1 s", 64000
// gives "1 min 4 s" and 300000 gives "5 min".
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

} // namespace

void CheckWebhookUrl(const std::string &Url) {
  if (Url.size() > 2048)
    throw std::invalid_argument("The webhook address is longer than 2048 characters");
  // Without the cast, bytes from 128 up would be negative where char is signed and would count as
  // control characters.
  if (std::any_of(Url.begin(), Url.end(),
                  [](char C) { return static_cast<unsigned char>(C) <= 32 || C == 127; }))
    throw std::invalid_argument("The webhook address holds white space or a control character");
  TCurlUrl Parsed;
  // With flags 0 libcurl guesses no scheme, so an address without one fails here.
  if (curl_url_set(Parsed.Handle, CURLUPART_URL, Url.c_str(), 0) != CURLUE_OK)
    throw std::invalid_argument("The webhook address is not a valid http:// or https:// URL");
  std::string Scheme = Parsed.Part(CURLUPART_SCHEME);
  if (Scheme != "http" && Scheme != "https")
    throw std::invalid_argument("The webhook address must start with http:// or https://");
  if (Parsed.Part(CURLUPART_HOST).empty())
    throw std::invalid_argument("The webhook address has no host");
}

std::string MaskedUrl(const std::string &Url) {
  TCurlUrl Parsed;
  if (curl_url_set(Parsed.Handle, CURLUPART_URL, Url.c_str(), 0) != CURLUE_OK)
    return "(an address that is not a valid URL)";
  std::string Text = Parsed.Part(CURLUPART_SCHEME) + "://";
  // A part that is absent reads as empty, so its "***" marker appears only when there was
  // something to hide.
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
  try {
    CheckWebhookUrl(Url);
  } catch (const std::invalid_argument &E) {
    // Rethrown as a permanent EWebhookError because that is the type PostHead catches to decide
    // about a retry.
    throw EWebhookError(E.what(), true);
  }
  TCurlEasy Curl;
  TCurlList Headers;
  Headers.Append("Content-Type: application/json");
  CURL *H = Curl.Handle;
  curl_easy_setopt(H, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(H, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(H, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would not suit a process with
  // several threads.
  curl_easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
  // A Timeout of 30000 leaves 10000 ms for connecting; one of 5000 applies unchanged to both
  // limits.
  curl_easy_setopt(H, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<int64_t>(Timeout.count(), 10000)));
  curl_easy_setopt(H, CURLOPT_TIMEOUT_MS, static_cast<long>(Timeout.count()));
  curl_easy_setopt(H, CURLOPT_HTTPHEADER, Headers.List);
  curl_easy_setopt(H, CURLOPT_USERAGENT, "Vantor");
  // libcurl keeps the pointer and does not copy the text, so Body has to outlive
  // curl_easy_perform.
  curl_easy_setopt(H, CURLOPT_POSTFIELDS, Body.c_str());
  curl_easy_setopt(H, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body.size()));
  curl_easy_setopt(H, CURLOPT_WRITEFUNCTION, DiscardAnswer);
  // The progress callback runs only when NOPROGRESS is off; without this line Abort would not be
  // asked.
  curl_easy_setopt(H, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(H, CURLOPT_XFERINFOFUNCTION, AbortWhenAsked);
  curl_easy_setopt(H, CURLOPT_XFERINFODATA, &Abort);
  if (!CaFile.empty())
    curl_easy_setopt(H, CURLOPT_CAINFO, CaFile.c_str());
  CURLcode Result = curl_easy_perform(H);
  const std::string Where = MaskedUrl(Url);
  if (Result != CURLE_OK) {
    // libcurl's text may quote the address with its token.
    std::string Reason = curl_easy_strerror(Result);
    // Other failures, such as a time-out or a refused connection, may pass, so they count as
    // temporary.
    bool Permanent = Result == CURLE_UNSUPPORTED_PROTOCOL || Result == CURLE_URL_MALFORMAT;
    throw EWebhookError(Reason + " (" + Where + ")", Permanent);
  }
  long Status = 0;
  curl_easy_getinfo(H, CURLINFO_RESPONSE_CODE, &Status);
  if (Status >= 200 && Status < 300)
    return;
  // Redirects are not followed: a moved address is the user's to fix, like a 4xx.
  bool Permanent = Status < 500 && Status != 408 && Status != 429;
  // By the rule above 301 and 404 are permanent, while 408, 429 and 503 are worth another attempt.
  throw EWebhookError(Format("HTTP status %ld from %s", Status, Where.c_str()), Permanent);
}

// Start waits for the constructor body, when the options, lock and queue that the loop uses exist.
TWebhookDispatcher::TWebhookDispatcher(TOptions Options)
    : TWaitableThread(false), FOptions(std::move(Options)) {
  Start();
}

// The thread has to end here, before the members it uses are destroyed. Notices still queued are
// freed unposted.
TWebhookDispatcher::~TWebhookDispatcher() {
  StopAndWait();
}

// Takes ownership of Message, which must not be null, and overwrites both of its time stamps. The
// event is set after the lock is released, so the woken thread need not wait for it.
void TWebhookDispatcher::Queue(std::unique_ptr<TWebhookMessage> Message) {
  Message->Queued = CurrentTime();
  Message->QueuedSteady = SteadyTime();
  {
    std::lock_guard Lock(FQueueLock);
    FQueue.push_back(std::move(Message));
  }
  FExecute.SetEvent();
}

int TWebhookDispatcher::QueuedCount() {
  std::lock_guard Lock(FQueueLock);
  return static_cast<int>(FQueue.size());
}

void TWebhookDispatcher::ProtectedExecute() {
  while (!Terminated()) {
    // A wake-up without an event also leads to a look at the queue: the end of a retry wait, a
    // returning connection and an expired notice signal nothing themselves.
    int Signalled = WaitForAny({&FShutdown, &FExecute}, FOptions.WakeInterval);
    if (Signalled == 0 || Terminated())
      break;
    ProcessQueueHead();
  }
  ReportDropped();
}

TTimePoint TWebhookDispatcher::CurrentTime() const {
  return FOptions.Clock ? FOptions.Clock() : std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point TWebhookDispatcher::SteadyTime() const {
  return FOptions.Steady ? FOptions.Steady() : std::chrono::steady_clock::now();
}

void TWebhookDispatcher::CountHour(TTimePoint Now) {
  int Hour = LocalHour(Now);
  if (Hour == FCurrHour)
    return;
  // Reports before FCurrHour changes, since the journal line names the hour that has just ended.
  // The initial -1 matches no hour, so the first call always gets here.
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

// The queue must not be empty. This frees the head, so callers log its title first, and it clears
// the retry state so that the next notice starts afresh.
void TWebhookDispatcher::DropHead() {
  std::lock_guard Lock(FQueueLock);
  FQueue.pop_front();
  FFailures = 0;
  FRefused = false;
  FNextAttempt = {};
}

void TWebhookDispatcher::ProcessQueueHead() {
  // Runs even when the queue is empty, so that drops of the past hour are reported without waiting
  // for a new notice.
  CountHour(CurrentTime());
  const auto Now = SteadyTime();
  TWebhookMessage *Head;
  {
    std::lock_guard Lock(FQueueLock);
    if (FQueue.empty())
      return;
    Head = FQueue.front().get();
  }
  // Only this thread removes notices, so the head stays valid without the lock.
  if (Now - Head->QueuedSteady > FOptions.MaxAge) {
    // Age is checked before the connection and the retry wait, so a notice also expires while
    // either holds it back.
    if (Logger)
      Logger->LogError(
          "Webhook notice \"%s\" to %s dropped: not posted within %lld hours", Head->Title.c_str(),
          MaskedUrl(Head->Url).c_str(),
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::hours>(FOptions.MaxAge).count()));
    DropHead();
    return;
  }
  bool Up = FOptions.ConnectionUp ? FOptions.ConnectionUp() : ConnectionKnownUp();
  if (Now < FNextAttempt || !Up)
    return;
  // The tenth successful post brings the count to 10, and the next notice due in that hour is
  // dropped. Failed attempts do not count.
  if (FCurrCount >= HourlyLimit) {
    ++FDroppedThisHour;
    DropHead();
    return;
  }
  PostHead(*Head, Now);
}

void TWebhookDispatcher::PostHead(const TWebhookMessage &Head,
                                  std::chrono::steady_clock::time_point Now) {
  using namespace std::chrono;
  try {
    PostWebhook(Head.Url, Head.Body, FOptions.CaFile, FOptions.Timeout,
                [this] { return Terminated(); });
    ++FCurrCount;
    DropHead();
  } catch (const EWebhookError &E) {
    // An error during shutdown is most likely the abort asked for above, so it is neither logged
    // nor counted.
    if (Terminated())
      return;
    if (E.Permanent()) {
      if (FRefused) {
        if (Logger)
          Logger->LogError("Webhook notice \"%s\" dropped: %s", Head.Title.c_str(), E.what());
        DropHead();
        return;
      }
      // The first refusal is not logged; only a second one in a row drops the notice.
      FRefused = true;
      FNextAttempt = Now + FOptions.FirstRetry;
      return;
    }
    FRefused = false;
    // With the default options the waits are 1, 2, 4 and so on up to 256 s, then 300 s from the
    // tenth failure. Limiting the shift to 20 keeps the product within 64 bits however long the
    // failures last.
    milliseconds Wait = FOptions.FirstRetry * (int64_t{1} << std::min(FFailures, 20));
    Wait = std::min(Wait, FOptions.MaxRetry);
    ++FFailures;
    FNextAttempt = Now + Wait;
    if (Logger)
      Logger->LogWarning("Posting webhook notice \"%s\" failed: %s; next attempt in %s",
                         Head.Title.c_str(), E.what(), FormatWait(Wait).c_str());
  }
}
