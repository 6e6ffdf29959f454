/*
 * Carries out one command exchange with an agent: the request document is written into a string,
 * posted with libcurl, and the answer is parsed from a second string. The writer, the reader and
 * both strings belong to the client and are reused, so a new exchange replaces the previous
 * answer. Execute drives the sequence and Post does the transfer. Failed transfers, HTTP statuses
 * other than 200 and failed commands become one of two exceptions.
 */
#include "Ctl.Client.h"

#include "Common.HttpComm.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <mutex>

namespace {

// The answer so far; a larger one than MaxAnswerSize ends the transfer.
struct TAnswerBody {
  std::string *Text = nullptr;
  bool TooLarge = false;
};

// libcurl calls this for each piece of the body and takes a return value other than the byte count
// as an error. Returning 0 therefore aborts the transfer, and TooLarge tells RaiseTransferError
// that the limit was the cause.
size_t AppendBody(char *Data, size_t Size, size_t Count, void *Target) {
  auto &Body = *static_cast<TAnswerBody *>(Target);
  if (Body.Text->size() + Size * Count > MaxAnswerSize) {
    Body.TooLarge = true;
    return 0;
  }
  Body.Text->append(Data, Size * Count);
  return Size * Count;
}

bool IsIPv6Address(const std::string &Text) {
  in6_addr Address{};
  return inet_pton(AF_INET6, Text.c_str(), &Address) == 1;
}

bool IsPortText(const std::string &Text) {
  if (Text.empty() || Text.size() > 5 || Text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // At most five digits are left here, so std::stoi cannot overflow: 99999 converts and is then
  // rejected by the range.
  return std::stoi(Text) <= 65535;
}

} // namespace

struct TCtlClient::TCurl {
  CURL *Easy = nullptr;
  curl_slist *Headers = nullptr;
  TAnswerBody Body;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};

  TCurl() {
    // curl_global_init runs once per process, before the first easy handle, however many clients
    // are created.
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
  // Only a valid number after the last colon counts as a port: "host:9000" stays as it is, "host"
  // gets the default port. A bracketed IPv6 address ends in "]", so its own last colon is not
  // taken for a port.
  const bool PortNamed = Colon != std::string::npos && IsPortText(Text.substr(Colon + 1));
  return "http://" + Text + (PortNamed ? "" : ":" + std::to_string(DefaultProtocolPort));
}

TCommandReader &TCtlClient::Execute(TXMLCommand Command, const TRequestBody &Body) {
  FWriter.Clear();
  FWriter.SetCommand(Command);
  FWriter.GoToRoot();
  if (Body)
    Body(FWriter);
  // Save comes before Post because Post sends FRequestStream, the string the writer was built on.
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
  // RaiseTransferError uses this buffer when its first byte is set, so the text of an earlier
  // transfer must not remain.
  FCurl->ErrorBuffer[0] = 0;
  curl_easy_setopt(Easy, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(Easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(Easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(Easy, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer here, so FRequestStream must not change until curl_easy_perform
  // returns.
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
  FCurl->Body = {&FResponseStream, false};
  curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &FCurl->Body);
  // An announced length beyond the limit is refused before the body is read.
  curl_easy_setopt(Easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxAnswerSize));
  curl_easy_setopt(Easy, CURLOPT_ERRORBUFFER, FCurl->ErrorBuffer);
  // One limit for the whole exchange: a stall check alone lets an agent that sends a
  // byte now and then hold vtrctl for ever.
  curl_easy_setopt(Easy, CURLOPT_TIMEOUT, static_cast<long>(FTimeout.count()));

  const CURLcode Result = curl_easy_perform(Easy);
  if (Result != CURLE_OK)
    RaiseTransferError(Result);
  long Status = 0;
  curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &Status);
  if (Status == 401 || Status == 403)
    throw ECtlRefused("Incorrect password");
  if (Status != 200)
    throw ECtlUnreachable(FHost + " answered HTTP status " + std::to_string(Status));
}

void TCtlClient::RaiseTransferError(int Result) {
  // An overrun seen by AppendBody arrives as a general write error, an announced one as
  // CURLE_FILESIZE_EXCEEDED; both get the same message. The partial answer is dropped first.
  if (FCurl->Body.TooLarge || Result == CURLE_FILESIZE_EXCEEDED) {
    FResponseStream.clear();
    FResponseStream.shrink_to_fit();
    throw ECtlUnreachable(FHost + ": the answer is larger than " +
                          std::to_string(MaxAnswerSize >> 20) + " MiB");
  }
  if (Result == CURLE_OPERATION_TIMEDOUT)
    throw ECtlUnreachable(FHost + ": no complete answer within " +
                          std::to_string(FTimeout.count()) + " s (--timeout)");
  const auto Code = static_cast<CURLcode>(Result);
  throw ECtlUnreachable(FHost + ": " +
                        (FCurl->ErrorBuffer[0] ? FCurl->ErrorBuffer : curl_easy_strerror(Code)));
}
