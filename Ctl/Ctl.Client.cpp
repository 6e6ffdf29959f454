#include "Ctl.Client.h"

#include "Common.HttpComm.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <mutex>

namespace {

size_t AppendBody(char *Data, size_t Size, size_t Count, void *Target) {
  static_cast<std::string *>(Target)->append(Data, Size * Count);
  return Size * Count;
}

bool IsIPv6Address(const std::string &Text) {
  in6_addr Address{};
  return inet_pton(AF_INET6, Text.c_str(), &Address) == 1;
}

bool IsPortText(const std::string &Text) {
  if (Text.empty() || Text.size() > 5 || Text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return std::stoi(Text) <= 65535;
}

} // namespace

struct TCtlClient::TCurl {
  CURL *Easy = nullptr;
  curl_slist *Headers = nullptr;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};

  TCurl() {
    static std::once_flag Once;
    std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Easy = curl_easy_init();
    if (!Easy)
      throw std::runtime_error("Cannot create the HTTP client");
    // No content type of our own, and no "Expect: 100-continue" round trip.
    Headers = curl_slist_append(Headers, "Content-Type:");
    Headers = curl_slist_append(Headers, "Expect:");
  }
  ~TCurl() {
    curl_slist_free_all(Headers);
    curl_easy_cleanup(Easy);
  }
  TCurl(const TCurl &) = delete;
  TCurl &operator=(const TCurl &) = delete;
};

TCtlClient::TCtlClient(std::string Host, std::string Password)
    : FCurl(std::make_unique<TCurl>()), FHost(std::move(Host)), FPassword(std::move(Password)) {}

TCtlClient::~TCtlClient() = default;

std::string TCtlClient::BuildUrl(const std::string &Host) {
  const std::string Text = IsIPv6Address(Host) ? "[" + Host + "]" : Host;
  const size_t Colon = Text.rfind(':');
  const bool PortNamed = Colon != std::string::npos && IsPortText(Text.substr(Colon + 1));
  return "http://" + Text + (PortNamed ? "" : ":" + std::to_string(DefaultProtocolPort));
}

TCommandReader &TCtlClient::Execute(TXMLCommand Command, const TRequestBody &Body) {
  FWriter.Clear();
  FWriter.SetCommand(Command);
  FWriter.GoToRoot();
  if (Body)
    Body(FWriter);
  FWriter.Save();
  Post();
  try {
    FReader.Load();
  } catch (const EStreamError &E) {
    throw ECtlUnreachable(FHost + " did not answer with a command document: " + E.what());
  }
  if (!FReader.Success())
    throw ECtlRefused(FReader.Message());
  return FReader;
}

void TCtlClient::Post() {
  CURL *Easy = FCurl->Easy;
  const std::string Url = BuildUrl(FHost);
  FResponseStream.clear();
  FCurl->ErrorBuffer[0] = 0;
  curl_easy_setopt(Easy, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(Easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(Easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(Easy, CURLOPT_POST, 1L);
  curl_easy_setopt(Easy, CURLOPT_POSTFIELDS, FRequestStream.data());
  curl_easy_setopt(Easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(FRequestStream.size()));
  curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, FCurl->Headers);
  // Basic alone makes libcurl send the credentials with the first request; the
  // password goes as its UTF-8 bytes, which is what the agent decodes.
  curl_easy_setopt(Easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(Easy, CURLOPT_USERNAME, LoginUserName);
  curl_easy_setopt(Easy, CURLOPT_PASSWORD, FPassword.c_str());
  curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &FResponseStream);
  curl_easy_setopt(Easy, CURLOPT_ERRORBUFFER, FCurl->ErrorBuffer);
  curl_easy_setopt(Easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(FTimeout.count()));
  // A stalled answer (not a slow one: a month of data can take a while) gives up.
  curl_easy_setopt(Easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(Easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(FTimeout.count()));

  const CURLcode Result = curl_easy_perform(Easy);
  if (Result != CURLE_OK)
    throw ECtlUnreachable(
        FHost + ": " + (FCurl->ErrorBuffer[0] ? FCurl->ErrorBuffer : curl_easy_strerror(Result)));
  long Status = 0;
  curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &Status);
  if (Status == 401 || Status == 403)
    throw ECtlRefused("Incorrect password");
  if (Status != 200)
    throw ECtlUnreachable(FHost + " answered HTTP status " + std::to_string(Status));
}
