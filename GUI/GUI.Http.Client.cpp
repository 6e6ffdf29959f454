/*
 * Sends commands to an agent over HTTP or HTTPS with libcurl and loads the answers. Begin builds
 * the request, sets up the curl handle and hands the transfer to the loop; when it ends,
 * ExchangeEnded checks the outcome, loads the answer and calls the caller's callback. Execute is
 * the blocking form, which waits for that callback. A client runs one exchange at a time, because
 * request, answer, pin and handle are members used again for the next one. TCurl's Lock covers
 * starting, ending and aborting, while FPinLock covers the fingerprint.
 */
#include "GUI.Http.Client.h"

#include "GUI.Http.Loop.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <strings.h>
#include <utility>

namespace {

// The answer so far; a larger one than the client accepts ends the transfer.
struct TAnswerBody {
  // Points at the client's FResponseStream and does not own it.
  std::string *Text = nullptr;
  bool TooLarge = false;
};

size_t AppendBody(char *Data, size_t Size, size_t Count, void *Target) {
  auto &Body = *static_cast<TAnswerBody *>(Target);
  // Returning less than was delivered makes libcurl end the transfer with a write error; TooLarge
  // lets CheckOutcome tell this case from other failures.
  if (Body.Text->size() + Size * Count > TGUIHttpClient::MaxAnswerSize) {
    Body.TooLarge = true;
    return 0;
  }
  Body.Text->append(Data, Size * Count);
  return Size * Count;
}

// The certificate check of one HTTPS connection: what is pinned and what the
// agent showed.
struct TPinCheck {
  // Empty while nothing is pinned yet; VerifyPin then accepts the certificate shown.
  std::string Expected;
  // Stays empty when no certificate was examined, as with plain HTTP or a reused connection.
  std::string Seen;
};

std::string FingerprintOf(X509 *Certificate) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  // An empty result marks a failed digest, and VerifyPin refuses the connection on it.
  if (X509_digest(Certificate, EVP_sha256(), Digest, &Length) != 1)
    return std::string();
  std::string Text;
  // Bytes 0A and FF give "0A:FF"; the 32 bytes of SHA-256 make 95 characters. Pins are compared as
  // text, so changing this form would make stored ones differ.
  for (unsigned int I = 0; I < Length; ++I)
    Text += Format(I ? ":%02X" : "%02X", Digest[I]);
  return Text;
}

int PinIndex() {
  // The static reserves the slot once per process, so SetupTls and VerifyPin use the same one.
  static const int Index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return Index;
}

// Decides the agent's certificate by its fingerprint alone: agents use
// self-signed certificates, so no authority can vouch for them; the pin does.
int VerifyPin(int, X509_STORE_CTX *Store) {
  // Depth 0 is the agent's own certificate; those above it are passed, because only the agent's
  // own is compared with the pin.
  if (X509_STORE_CTX_get_error_depth(Store) > 0)
    return 1;
  auto *Ssl =
      static_cast<SSL *>(X509_STORE_CTX_get_ex_data(Store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *Check = static_cast<TPinCheck *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(Ssl), PinIndex()));
  // Without pin data in the context there is nothing to decide by, so the handshake fails.
  if (!Check)
    return 0;
  Check->Seen = FingerprintOf(X509_STORE_CTX_get_current_cert(Store));
  return !Check->Seen.empty() && (Check->Expected.empty() || Check->Seen == Check->Expected);
}

CURLcode SetupTls(CURL *, void *Context, void *Check) {
  auto *Ssl = static_cast<SSL_CTX *>(Context);
  // libcurl calls this after its own setup of the context, so the verify mode set here replaces
  // the one that follows from CURLOPT_SSL_VERIFYPEER being 0.
  SSL_CTX_set_ex_data(Ssl, PinIndex(), Check);
  SSL_CTX_set_verify(Ssl, SSL_VERIFY_PEER, VerifyPin);
  return CURLE_OK;
}

// Keeps the last status line ("HTTP/1.1 403 Forbidden") for error texts.
size_t KeepStatusLine(char *Data, size_t Size, size_t Count, void *Target) {
  std::string Line(Data, Size * Count);
  // rfind with position 0 tests only the start of the line. Other header lines leave the stored
  // text alone, and a later status line replaces an earlier one.
  if (Line.rfind("HTTP/", 0) == 0) {
    while (!Line.empty() && (Line.back() == '\r' || Line.back() == '\n'))
      Line.pop_back();
    *static_cast<std::string *>(Target) = Line;
  }
  return Size * Count;
}

// Merges several lambdas into one object with all their call operators, as std::visit needs in
// PrepareRequest.
template <class... TFunctions> struct TOverloaded : TFunctions... {
  using TFunctions::operator()...;
};
template <class... TFunctions> TOverloaded(TFunctions...) -> TOverloaded<TFunctions...>;

} // namespace

// The libcurl handle of one client and the state of its one exchange. Connections live in
// the network thread's shared cache, not here.
struct TGUIHttpClient::TCurl {
  CURL *Easy = nullptr;
  curl_slist *Headers = nullptr;
  // Handed to the loop by reference, so it must stay in place until the exchange has ended; the
  // deleted copy operations of TCurl help to keep it there.
  TGUIHttpLoop::TTransfer Transfer;
  TAnswerBody Body;
  TPinCheck Pin;
  std::string StatusLine;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};
  // The next exchange opens a new connection (after Disconnect).
  bool FreshConnect = false;
  // Not set back once true: after AbortTransfers or Stop, Begin answers with "Connection aborted".
  std::atomic<bool> Aborted{false};
  std::mutex Lock;
  std::condition_variable Idle;
  // True from just before the transfer is added to the loop until ExchangeEnded clears it; guarded
  // by Lock.
  bool Running = false;

  TCurl() {
    TGUIHttpLoop::Instance();
    Easy = curl_easy_init();
    if (!Easy)
      throw std::runtime_error("Cannot create the HTTP client");
    // No content type of our own, and no "Expect: 100-continue" round trip.
    Headers = curl_slist_append(Headers, "Content-Type:");
    Headers = curl_slist_append(Headers, "Expect:");
    Transfer.Easy = Easy;
  }
  ~TCurl() {
    // The handle goes first, because it still refers to the header list.
    curl_easy_cleanup(Easy);
    curl_slist_free_all(Headers);
  }
  TCurl(const TCurl &) = delete;
  TCurl &operator=(const TCurl &) = delete;

  // Ends a running exchange and waits until the network thread has let go of it.
  void Stop() {
    std::unique_lock Guard(Lock);
    Aborted = true;
    if (Running)
      TGUIHttpLoop::Instance().Abort(Transfer);
    // Waiting releases Lock, which ExchangeEnded needs in order to clear Running. Only then is the
    // connection closed, when no exchange uses it any more.
    Idle.wait(Guard, [&] { return !Running; });
    TGUIHttpLoop::Instance().Close(Transfer.Connection);
  }
};

TGUIHttpClient::TGUIHttpClient() : FCurl(std::make_unique<TCurl>()) {}

TGUIHttpClient::~TGUIHttpClient() {
  // The loop's callback holds this client's address, so a running exchange must be over before the
  // members are destroyed.
  FCurl->Stop();
}

void TGUIHttpClient::SetTimeouts(std::chrono::milliseconds ConnectTimeout,
                                 std::chrono::milliseconds StallTimeout,
                                 std::chrono::milliseconds TotalTimeout) {
  FConnectTimeout = ConnectTimeout;
  FStallTimeout = StallTimeout;
  FTotalTimeout = TotalTimeout;
}

void TGUIHttpClient::Execute(TXMLCommand Command, const TCommandNames &Names,
                             const TCommandValues &Values) {
  // Shared with the callback, so the promise outlives a set_value call that is still returning
  // while this thread already moves on. Calling Execute on the thread that delivers the result
  // would make it wait for itself.
  auto Outcome = std::make_shared<std::promise<std::exception_ptr>>();
  std::future<std::exception_ptr> Result = Outcome->get_future();
  Begin(Command, Names, Values, [Outcome](std::exception_ptr Error) { Outcome->set_value(Error); });
  if (std::exception_ptr Error = Result.get())
    std::rethrow_exception(Error);
}

void TGUIHttpClient::Begin(TXMLCommand Command, const TCommandNames &Names,
                           const TCommandValues &Values, TExchangeFinished Finished) {
  TCurl &C = *FCurl;
  // In this case Finished runs before Begin returns, on the caller's own thread.
  if (C.Aborted) {
    Finished(std::make_exception_ptr(std::runtime_error("Connection aborted")));
    return;
  }
  PrepareRequest(Command, Names, Values);
  PrepareTransfer();
  FFinished = std::move(Finished);
  C.Transfer.StallTimeout = FStallTimeout;
  C.Transfer.TotalTimeout = FTotalTimeout;
  C.Transfer.Finished = [this](TGUIHttpLoop::TEnd End, CURLcode Result) {
    ExchangeEnded(End, Result);
  };
  {
    std::lock_guard Guard(C.Lock);
    // Set before Add, because the exchange may end before Add returns; setting it afterwards could
    // overwrite the false from ExchangeEnded and leave Stop waiting.
    C.Running = true;
  }
  TGUIHttpLoop::Instance().Add(C.Transfer);
}

void TGUIHttpClient::ExchangeEnded(TGUIHttpLoop::TEnd End, int Result) {
  std::exception_ptr Error;
  // The outcome is checked before the answer is parsed, so the reader does not see the body of a
  // failed transfer. Errors become an exception_ptr for the callback instead of escaping into the
  // loop.
  try {
    CheckOutcome(End, Result);
    FReader.Load();
    if (!FReader.Success())
      throw EHttpException(FReader.Message());
  } catch (...) {
    Error = std::current_exception();
  }
  // Moved to a local because the callback may call Begin, which assigns FFinished again while this
  // function is still running.
  TExchangeFinished Finished = std::move(FFinished);
  FFinished = nullptr;
  {
    std::lock_guard Guard(FCurl->Lock);
    // Cleared before the callback runs: if the callback begins a new exchange, its Running = true
    // must not be undone afterwards.
    FCurl->Running = false;
  }
  FCurl->Idle.notify_all();
  Finished(Error);
}

void TGUIHttpClient::Disconnect() {
  // Remembered until the next PrepareTransfer, which uses it up.
  FCurl->FreshConnect = true;
  TGUIHttpLoop::Instance().Close(FCurl->Transfer.Connection);
}

// Unlike Stop, this only asks for the end and does not wait; the running exchange still reports
// through its callback.
void TGUIHttpClient::AbortTransfers() {
  TCurl &C = *FCurl;
  std::lock_guard Guard(C.Lock);
  C.Aborted = true;
  if (C.Running)
    TGUIHttpLoop::Instance().Abort(C.Transfer);
}

std::string TGUIHttpClient::WithoutScheme(const std::string &Host) {
  for (const char *Scheme : {"https://", "http://"})
    if (Host.size() > std::strlen(Scheme) &&
        strncasecmp(Host.c_str(), Scheme, std::strlen(Scheme)) == 0)
      return Host.substr(std::strlen(Scheme));
  return Host;
}

bool TGUIHttpClient::IsHttps(const std::string &Host) {
  return strncasecmp(Host.c_str(), "https://", 8) == 0;
}

std::string TGUIHttpClient::Fingerprint() const {
  std::lock_guard<std::mutex> Guard(FPinLock);
  return FFingerprint;
}

void TGUIHttpClient::SetFingerprint(const std::string &Value) {
  std::lock_guard<std::mutex> Guard(FPinLock);
  FFingerprint = Value;
}

bool TGUIHttpClient::TakeNewlyPinned() {
  std::lock_guard<std::mutex> Guard(FPinLock);
  // Reads and clears in one step under the lock, so one new pin is reported to one caller.
  return std::exchange(FNewlyPinned, false);
}

std::string TGUIHttpClient::BuildUrl(const std::string &Host) {
  const std::string Bare = WithoutScheme(Host);
  // An IPv6 address needs brackets in a URL, which set its own colons apart from the one before a
  // port.
  std::string Text = TValidator::IsValidIPv6Addr(Bare) ? "[" + Bare + "]" : Bare;
  bool PortNamed = false;
  if (size_t Colon = Text.rfind(':'); Colon != std::string::npos)
    PortNamed = TValidator::IsPortText(Text.substr(Colon + 1), 0);
  return (IsHttps(Host) ? "https://" : "http://") + Text +
         (PortNamed ? "" : ":" + std::to_string(DefaultProtocolPort));
}

void TGUIHttpClient::PrepareRequest(TXMLCommand Command, const TCommandNames &Names,
                                    const TCommandValues &Values) {
  assert(Names.size() == Values.size() && "GUI.Http.Client: names and values differ in number");
  FResponseStream.clear();
  FWriter.Clear();
  FWriter.SetCommand(Command);
  FWriter.GoToRoot();
  for (size_t I = 0; I < Names.size(); ++I) {
    const std::string &Name = Names[I];
    // Each integer type has its own lambda, so the call matches exactly instead of being ambiguous
    // between conversions.
    std::visit(TOverloaded{
                   [&](int8_t V) { FWriter.WriteInteger(Name, V); },
                   [&](int16_t V) { FWriter.WriteInteger(Name, V); },
                   [&](int32_t V) { FWriter.WriteInteger(Name, V); },
                   [&](uint8_t V) { FWriter.WriteCardinal(Name, V); },
                   [&](uint16_t V) { FWriter.WriteCardinal(Name, V); },
                   [&](uint32_t V) { FWriter.WriteCardinal(Name, V); },
                   [&](int64_t V) { FWriter.WriteInt64(Name, V); },
                   [&](uint64_t V) { FWriter.WriteUInt64(Name, V); },
                   [&](bool V) { FWriter.WriteBoolean(Name, V); },
                   [&](const std::string &V) { FWriter.WriteString(Name, V); },
                   // Only the date travels: drop the time of day before writing.
                   [&](TCommandDate V) { FWriter.WriteDate(Name, std::floor(V.Value)); },
               },
               Values[I].Value());
  }
  FWriter.Save();
}

void TGUIHttpClient::PrepareTransfer() {
  TCurl &C = *FCurl;
  CURL *Easy = C.Easy;
  const std::string Url = BuildUrl(FHost);
  C.StatusLine.clear();
  // libcurl writes this buffer only on an error, so a text left from an earlier exchange would be
  // reported again.
  C.ErrorBuffer[0] = 0;
  // libcurl copies the URL, so the local string may go when this method returns.
  curl_easy_setopt(Easy, CURLOPT_URL, Url.c_str());
  // Keeps libcurl from using signals, which do not go well with several threads.
  curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(Easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Takes the pin as it is now; a SetFingerprint during the exchange takes effect with the next
  // one.
  C.Pin = {Fingerprint(), std::string()};
  if (IsHttps(FHost)) {
    // The pin replaces the authorities' check (see VerifyPin); a session is not
    // resumed, so that every new connection shows its certificate again.
    curl_easy_setopt(Easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(Easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(Easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(Easy, CURLOPT_SSL_CTX_FUNCTION, SetupTls);
    curl_easy_setopt(Easy, CURLOPT_SSL_CTX_DATA, &C.Pin);
  }
  curl_easy_setopt(Easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(Easy, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so FRequestStream must not change until the
  // exchange ends.
  curl_easy_setopt(Easy, CURLOPT_POSTFIELDS, FRequestStream.data());
  curl_easy_setopt(Easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(FRequestStream.size()));
  curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, C.Headers);
  // Basic alone makes libcurl send the credentials with the first request. The
  // password goes as its UTF-8 bytes, which is what the agent decodes.
  curl_easy_setopt(Easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(Easy, CURLOPT_USERNAME, LoginUserName);
  curl_easy_setopt(Easy, CURLOPT_PASSWORD, FPassword.c_str());
  curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, AppendBody);
  C.Body = {&FResponseStream, false};
  curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &C.Body);
  // An announced length beyond the limit is refused before the body is read.
  curl_easy_setopt(Easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxAnswerSize));
  curl_easy_setopt(Easy, CURLOPT_HEADERFUNCTION, KeepStatusLine);
  curl_easy_setopt(Easy, CURLOPT_HEADERDATA, &C.StatusLine);
  curl_easy_setopt(Easy, CURLOPT_ERRORBUFFER, C.ErrorBuffer);
  curl_easy_setopt(Easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FConnectTimeout.count()));
  // The flag is reset as it is read: one new connection after Disconnect, then reuse again.
  curl_easy_setopt(Easy, CURLOPT_FRESH_CONNECT, std::exchange(C.FreshConnect, false) ? 1L : 0L);
}

// What the exchange came to, as the failure Execute raises; the response code and the
// connection count are taken first.
void TGUIHttpClient::CheckOutcome(TGUIHttpLoop::TEnd End, int Result) {
  TCurl &C = *FCurl;
  CURL *Easy = C.Easy;
  long NewConnections = 0;
  curl_easy_getinfo(Easy, CURLINFO_NUM_CONNECTS, &NewConnections);
  // The count from libcurl is 0 for a reused connection, so the sum shows how many were really
  // opened.
  FConnectionCount += static_cast<int>(NewConnections);
  long Status = 0;
  curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &Status);

  // Each early end closes the connection, since the rest of an unread answer could still arrive on
  // it.
  switch (End) {
  case TGUIHttpLoop::TEnd::Done:
    break;
  case TGUIHttpLoop::TEnd::Aborted:
    Disconnect();
    throw std::runtime_error("Connection aborted");
  case TGUIHttpLoop::TEnd::Stalled:
    Disconnect();
    throw std::runtime_error(Format("No answer from %s for %lld seconds", FHost.c_str(),
                                    static_cast<long long>(FStallTimeout.count() / 1000)));
  case TGUIHttpLoop::TEnd::TimedOut:
    Disconnect();
    FResponseStream.clear();
    throw std::runtime_error(Format("No complete answer from %s within %lld seconds", FHost.c_str(),
                                    static_cast<long long>(FTotalTimeout.count() / 1000)));
  }
  // Tested before Result, because the refused handshake also gives a libcurl error, whose general
  // text would hide the reason.
  if (!C.Pin.Expected.empty() && !C.Pin.Seen.empty() && C.Pin.Seen != C.Pin.Expected) {
    Disconnect();
    throw ECertificateChanged(Format(
        "The certificate of %s has changed: its SHA-256 fingerprint is %s, but %s was pinned. "
        "The connection is refused. If the agent's certificate was replaced on purpose, remove "
        "the device and connect to it again",
        WithoutScheme(FHost).c_str(), C.Pin.Seen.c_str(), C.Pin.Expected.c_str()));
  }
  // AppendBody sets TooLarge when the body grows past the limit, while libcurl reports the other
  // code for an announced length. Shifting by 20 turns bytes into MiB.
  if (C.Body.TooLarge || Result == CURLE_FILESIZE_EXCEEDED) {
    Disconnect();
    FResponseStream.clear();
    FResponseStream.shrink_to_fit();
    throw std::runtime_error(
        Format("The answer of %s is larger than %d MiB", FHost.c_str(), int(MaxAnswerSize >> 20)));
  }
  if (Result != CURLE_OK) {
    std::string Text =
        C.ErrorBuffer[0] ? C.ErrorBuffer : curl_easy_strerror(static_cast<CURLcode>(Result));
    Disconnect();
    throw std::runtime_error(Text);
  }
  // Reached only after a completed transfer, but before the status check, so the certificate is
  // pinned even when the password is refused.
  if (C.Pin.Expected.empty() && !C.Pin.Seen.empty()) {
    std::lock_guard<std::mutex> Guard(FPinLock);
    FFingerprint = C.Pin.Seen;
    FNewlyPinned = true;
  }
  if (Status >= 400) {
    // Copied before Disconnect; if no status line was kept, status 500 reads "HTTP error 500".
    std::string Line = C.StatusLine.empty() ? "HTTP error " + std::to_string(Status) : C.StatusLine;
    Disconnect();
    if (Status == 403)
      throw EHttpException("Incorrect password");
    throw EHttpProtocolError(static_cast<int>(Status), Line);
  }
}
