#include "GUI.Http.Client.h"

#include <curl/curl.h>

#include <atomic>
#include <cmath>
#include <mutex>

namespace {

void InitCurlOnce() {
  static std::once_flag Once;
  std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendBody(char *Data, size_t Size, size_t Count, void *Target) {
  static_cast<std::string *>(Target)->append(Data, Size * Count);
  return Size * Count;
}

// Keeps the last status line ("HTTP/1.1 403 Forbidden") for error texts.
size_t KeepStatusLine(char *Data, size_t Size, size_t Count, void *Target) {
  std::string Line(Data, Size * Count);
  if (Line.rfind("HTTP/", 0) == 0) {
    while (!Line.empty() && (Line.back() == '\r' || Line.back() == '\n'))
      Line.pop_back();
    *static_cast<std::string *>(Target) = Line;
  }
  return Size * Count;
}

int NoteProgress(void *Target, curl_off_t, curl_off_t DownNow, curl_off_t, curl_off_t UpNow);

template <class... TFunctions> struct TOverloaded : TFunctions... {
  using TFunctions::operator()...;
};
template <class... TFunctions> TOverloaded(TFunctions...) -> TOverloaded<TFunctions...>;

} // namespace

// The libcurl handles of one client. The multi handle keeps the connection
// between exchanges and lets an exchange wait on the abort event as well.
struct TGUIHttpClient::TCurl {
  CURLM *Multi = nullptr;
  CURL *Easy = nullptr;
  curl_slist *Headers = nullptr;
  TEvent AbortEvent{true, false};
  std::string StatusLine;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};
  // Bytes moved so far and when the count last changed, for the stall time-out.
  curl_off_t Moved = 0;
  std::chrono::steady_clock::time_point LastActivity;

  TCurl() {
    InitCurlOnce();
    Open();
    // No content type of our own, and no "Expect: 100-continue" round trip.
    Headers = curl_slist_append(Headers, "Content-Type:");
    Headers = curl_slist_append(Headers, "Expect:");
  }
  ~TCurl() {
    Close();
    curl_slist_free_all(Headers);
  }
  TCurl(const TCurl &) = delete;
  TCurl &operator=(const TCurl &) = delete;

  void Open() {
    Multi = curl_multi_init();
    Easy = curl_easy_init();
    if (!Multi || !Easy)
      throw std::runtime_error("Cannot create the HTTP client");
  }
  // Freeing the multi handle closes its cached connection.
  void Close() {
    if (Easy)
      curl_easy_cleanup(Easy);
    if (Multi)
      curl_multi_cleanup(Multi);
    Easy = nullptr;
    Multi = nullptr;
  }
};

namespace {

int NoteProgress(void *Target, curl_off_t, curl_off_t DownNow, curl_off_t, curl_off_t UpNow) {
  auto &C = *static_cast<TGUIHttpClient::TCurl *>(Target);
  if (DownNow + UpNow != C.Moved) {
    C.Moved = DownNow + UpNow;
    C.LastActivity = std::chrono::steady_clock::now();
  }
  return 0;
}

} // namespace

TGUIHttpClient::TGUIHttpClient() : FCurl(std::make_unique<TCurl>()) {}

TGUIHttpClient::~TGUIHttpClient() = default;

void TGUIHttpClient::SetTimeouts(std::chrono::milliseconds ConnectTimeout,
                                 std::chrono::milliseconds StallTimeout) {
  FConnectTimeout = ConnectTimeout;
  FStallTimeout = StallTimeout;
}

void TGUIHttpClient::Execute(TXMLCommand Command, const TCommandNames &Names,
                             const TCommandValues &Values) {
  PrepareRequest(Command, Names, Values);
  SendRequest();
  FReader.Load();
  if (!FReader.Success())
    throw EHttpException(FReader.Message());
}

void TGUIHttpClient::Disconnect() {
  FCurl->Close();
  FCurl->Open();
}

void TGUIHttpClient::AbortTransfers() {
  FCurl->AbortEvent.SetEvent();
}

std::string TGUIHttpClient::BuildUrl(const std::string &Host) {
  std::string Text = TValidator::IsValidIPv6Addr(Host) ? "[" + Host + "]" : Host;
  bool PortNamed = false;
  if (size_t Colon = Text.rfind(':'); Colon != std::string::npos)
    PortNamed = TValidator::IsPortText(Text.substr(Colon + 1), 0);
  return "http://" + Text + (PortNamed ? "" : ":" + std::to_string(DefaultProtocolPort));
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

void TGUIHttpClient::SendRequest() {
  TCurl &C = *FCurl;
  if (C.AbortEvent.IsSet())
    throw std::runtime_error("Connection aborted");
  CURL *Easy = C.Easy;
  const std::string Url = BuildUrl(FHost);
  C.StatusLine.clear();
  C.ErrorBuffer[0] = 0;
  curl_easy_setopt(Easy, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(Easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(Easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(Easy, CURLOPT_POST, 1L);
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
  curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &FResponseStream);
  curl_easy_setopt(Easy, CURLOPT_HEADERFUNCTION, KeepStatusLine);
  curl_easy_setopt(Easy, CURLOPT_HEADERDATA, &C.StatusLine);
  curl_easy_setopt(Easy, CURLOPT_ERRORBUFFER, C.ErrorBuffer);
  curl_easy_setopt(Easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FConnectTimeout.count()));
  curl_easy_setopt(Easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(Easy, CURLOPT_XFERINFOFUNCTION, NoteProgress);
  curl_easy_setopt(Easy, CURLOPT_XFERINFODATA, &C);
  C.Moved = 0;
  C.LastActivity = std::chrono::steady_clock::now();

  curl_multi_add_handle(C.Multi, Easy);
  CURLcode Result = CURLE_OK;
  bool Aborted = false, Stalled = false;
  for (int Running = 1;;) {
    curl_multi_perform(C.Multi, &Running);
    if (!Running)
      break;
    const auto Idle = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - C.LastActivity);
    if (Idle >= FStallTimeout) {
      Stalled = true;
      break;
    }
    curl_waitfd Abort{C.AbortEvent.Handle(), CURL_WAIT_POLLIN, 0};
    const auto Wait =
        std::min<std::chrono::milliseconds::rep>(1000, (FStallTimeout - Idle).count());
    curl_multi_poll(C.Multi, &Abort, 1, static_cast<int>(Wait), nullptr);
    if (C.AbortEvent.IsSet()) {
      Aborted = true;
      break;
    }
  }
  int Pending = 0;
  while (CURLMsg *Message = curl_multi_info_read(C.Multi, &Pending))
    if (Message->msg == CURLMSG_DONE && Message->easy_handle == Easy)
      Result = Message->data.result;
  long NewConnections = 0;
  curl_easy_getinfo(Easy, CURLINFO_NUM_CONNECTS, &NewConnections);
  FConnectionCount += static_cast<int>(NewConnections);
  long Status = 0;
  curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &Status);
  curl_multi_remove_handle(C.Multi, Easy);

  if (Aborted) {
    Disconnect();
    throw std::runtime_error("Connection aborted");
  }
  if (Stalled) {
    Disconnect();
    throw std::runtime_error(Format("No answer from %s for %lld seconds", FHost.c_str(),
                                    static_cast<long long>(FStallTimeout.count() / 1000)));
  }
  if (Result != CURLE_OK) {
    std::string Text = C.ErrorBuffer[0] ? C.ErrorBuffer : curl_easy_strerror(Result);
    Disconnect();
    throw std::runtime_error(Text);
  }
  if (Status >= 400) {
    std::string Line = C.StatusLine.empty() ? "HTTP error " + std::to_string(Status) : C.StatusLine;
    Disconnect();
    if (Status == 403)
      throw EHttpException("Incorrect password");
    throw EHttpProtocolError(static_cast<int>(Status), Line);
  }
}
