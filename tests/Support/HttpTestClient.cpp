/*
 * Sends requests to an HTTP server and takes the answers apart, once through libcurl and once over
 * a bare socket. Both ways fill a THttpAnswer with ParseHead: TCurlClient gets there through
 * callbacks, TRawConnection by collecting bytes in FBuffer until a whole answer is present.
 * TCurlClient reports transport errors by exception, while TRawConnection shows a failed connect
 * in Connected and a missing answer as Status 0.
 */
#include "HttpTestClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

std::string Lower(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(), ::tolower);
  return Text;
}

// Splits "Status line\r\nName: value\r\n..." into the answer's fields.
void ParseHead(const std::string &Head, THttpAnswer &Answer) {
  size_t LineEnd = Head.find("\r\n");
  Answer.StatusLine = Head.substr(0, LineEnd);
  // "HTTP/1.1 " is 9 characters long, so the code starts at offset 9: "HTTP/1.1 200 OK" gives 200.
  // A line of 12 characters or fewer leaves Status at 0.
  if (Answer.StatusLine.size() > 12)
    Answer.Status = std::atoi(Answer.StatusLine.c_str() + 9);
  size_t Pos = LineEnd == std::string::npos ? Head.size() : LineEnd + 2;
  while (Pos < Head.size()) {
    size_t End = Head.find("\r\n", Pos);
    if (End == std::string::npos)
      End = Head.size();
    std::string Line = Head.substr(Pos, End - Pos);
    size_t Colon = Line.find(':');
    if (Colon != std::string::npos) {
      size_t ValueStart = Line.find_first_not_of(' ', Colon + 1);
      // Only the first colon separates, so values may contain more of them. A repeated name
      // overwrites the earlier value here, and a line without a colon is skipped.
      Answer.Headers[Lower(Line.substr(0, Colon))] =
          ValueStart == std::string::npos ? "" : Line.substr(ValueStart);
    }
    Pos = End + 2;
  }
}

// libcurl takes a return value other than the number of bytes offered as an error and ends the
// transfer.
size_t CollectBody(char *Data, size_t Size, size_t Count, void *Target) {
  static_cast<std::string *>(Target)->append(Data, Size * Count);
  return Size * Count;
}

// libcurl calls this once for each header line. A new status line clears the headers, so those of
// an interim answer such as 100 Continue don't mix with the final ones.
size_t CollectHeader(char *Data, size_t Size, size_t Count, void *Target) {
  auto *Answer = static_cast<THttpAnswer *>(Target);
  std::string Line(Data, Size * Count);
  if (Line.rfind("HTTP/", 0) == 0) {
    Answer->Headers.clear();
    ParseHead(Line.substr(0, Line.find("\r\n")), *Answer);
  } else {
    THttpAnswer Parsed;
    // The dummy first line takes the place of the status line, so that ParseHead reads this one as
    // a header. insert keeps the first value of a repeated name, and the blank line that ends the
    // head adds nothing.
    ParseHead("X\r\n" + Line.substr(0, Line.find("\r\n")), Parsed);
    Answer->Headers.insert(Parsed.Headers.begin(), Parsed.Headers.end());
  }
  return Size * Count;
}

} // namespace

std::string THttpAnswer::Header(const std::string &Name) const {
  auto Found = Headers.find(Name);
  return Found == Headers.end() ? std::string() : Found->second;
}

std::string BasicAuthorization(const std::string &User, const std::string &Password) {
  std::string Plain = User + ":" + Password;
  // Base64 makes 4 characters from each started group of 3 bytes, and EVP_EncodeBlock adds a NUL.
  // "a:b" has 3 bytes, so 4 * (5 / 3) + 1 = 5 are reserved, and the resize to the returned 4 cuts
  // the NUL off.
  std::string Encoded(4 * ((Plain.size() + 2) / 3) + 1, '\0');
  int Length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(Encoded.data()),
                               reinterpret_cast<const unsigned char *>(Plain.data()),
                               static_cast<int>(Plain.size()));
  Encoded.resize(size_t(Length));
  return "Basic " + Encoded;
}

std::string CommandRequest(TXMLCommand Command,
                           const std::vector<std::pair<std::string, std::string>> &Values) {
  std::string Stream;
  TCommandWriter Writer(Stream);
  Writer.Clear();
  Writer.SetCommand(Command);
  Writer.GoToRoot();
  for (const auto &[Name, Value] : Values)
    Writer.WriteString(Name, Value);
  Writer.Save();
  return Stream;
}

TCurlClient::TCurlClient(int Port, std::string Host) : FCurl(curl_easy_init()) {
  if (!FCurl)
    throw std::runtime_error("curl_easy_init failed");
  if (Host.find(':') != std::string::npos)
    Host = "[" + Host + "]";
  FBaseUrl = "http://" + Host + ":" + std::to_string(Port) + "/";
}

TCurlClient::~TCurlClient() {
  curl_easy_cleanup(static_cast<CURL *>(FCurl));
}

// The handle keeps its options along with its connection, so each request sets again what an
// earlier one may have left. An HTTP error status is returned like any other answer; only a failed
// transfer throws.
THttpAnswer TCurlClient::Post(const std::string &Body, const std::string &User,
                              const std::string &Password, const std::string &Query) {
  CURL *Curl = static_cast<CURL *>(FCurl);
  THttpAnswer Answer;
  std::string Url = FBaseUrl + Query;
  curl_easy_setopt(Curl, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(Curl, CURLOPT_POST, 1L);
  // libcurl keeps the pointer without copying, so Body must live until the transfer ends. The
  // explicit size lets it contain NUL bytes.
  curl_easy_setopt(Curl, CURLOPT_POSTFIELDS, Body.data());
  curl_easy_setopt(Curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.size()));
  curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(Curl, CURLOPT_WRITEDATA, &Answer.Body);
  curl_easy_setopt(Curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(Curl, CURLOPT_HEADERDATA, &Answer);
  curl_easy_setopt(Curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(Curl, CURLOPT_NOSIGNAL, 1L);
  // No content type of its own, as the console sends it.
  curl_slist *Headers = curl_slist_append(nullptr, "Content-Type:");
  curl_easy_setopt(Curl, CURLOPT_HTTPHEADER, Headers);
  if (!User.empty()) {
    curl_easy_setopt(Curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(Curl, CURLOPT_USERNAME, User.c_str());
    curl_easy_setopt(Curl, CURLOPT_PASSWORD, Password.c_str());
  } else {
    // Removes the credentials of an earlier request, which would otherwise go out with this one on
    // the same handle.
    curl_easy_setopt(Curl, CURLOPT_HTTPAUTH, CURLAUTH_NONE);
    curl_easy_setopt(Curl, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(Curl, CURLOPT_PASSWORD, nullptr);
  }
  CURLcode Code = curl_easy_perform(Curl);
  // The handle holds only a pointer to the list, so it is detached before the list is freed. Both
  // happen before the error check, so a throw leaves nothing behind.
  curl_easy_setopt(Curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(Headers);
  if (Code != CURLE_OK)
    throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(Code));
  long Status = 0;
  curl_easy_getinfo(Curl, CURLINFO_RESPONSE_CODE, &Status);
  Answer.Status = static_cast<int>(Status);
  return Answer;
}

long TCurlClient::NewConnections() const {
  long Count = 0;
  curl_easy_getinfo(static_cast<CURL *>(FCurl), CURLINFO_NUM_CONNECTS, &Count);
  return Count;
}

TRawConnection::TRawConnection(int Port, const std::string &Host, const std::string &Source) {
  bool Six = Host.find(':') != std::string::npos;
  FFd = ::socket(Six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0)
    throw std::runtime_error("socket failed");
  // Without this a small second Send could be held back until the first is acknowledged, which
  // would blur tests that split a request.
  int On = 1;
  ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
  sockaddr_storage Address{};
  socklen_t Length;
  if (Six) {
    auto *In6 = reinterpret_cast<sockaddr_in6 *>(&Address);
    In6->sin6_family = AF_INET6;
    In6->sin6_port = htons(uint16_t(Port));
    ::inet_pton(AF_INET6, Host.c_str(), &In6->sin6_addr);
    Length = sizeof *In6;
  } else {
    auto *In = reinterpret_cast<sockaddr_in *>(&Address);
    In->sin_family = AF_INET;
    In->sin_port = htons(uint16_t(Port));
    ::inet_pton(AF_INET, Host.c_str(), &In->sin_addr);
    Length = sizeof *In;
  }
  if (!Source.empty()) {
    // Another loopback address (127.0.0.2) stands for another client.
    sockaddr_in From{};
    From.sin_family = AF_INET;
    ::inet_pton(AF_INET, Source.c_str(), &From.sin_addr);
    if (::bind(FFd, reinterpret_cast<sockaddr *>(&From), sizeof From) != 0)
      throw std::runtime_error("bind to " + Source + " failed");
  }
  if (::connect(FFd, reinterpret_cast<sockaddr *>(&Address), Length) != 0) {
    ::close(FFd);
    // A refused connection is a result that a test may expect, so it is kept for Connected() and
    // not thrown.
    FFd = -1;
  }
}

TRawConnection::~TRawConnection() {
  if (FFd >= 0)
    ::close(FFd);
}

// Repeats until partial sends add up to the whole text. If the server has closed, MSG_NOSIGNAL
// turns the fatal SIGPIPE into an error return and the rest is silently dropped.
void TRawConnection::Send(const std::string &Bytes) {
  size_t Sent = 0;
  while (Sent < Bytes.size()) {
    ssize_t Count = ::send(FFd, Bytes.data() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL);
    if (Count <= 0)
      return;
    Sent += size_t(Count);
  }
}

// Waits for one portion of data and appends it to FBuffer. The deadline is absolute, so repeated
// calls share one time limit; time-out, close and error all give false.
bool TRawConnection::Fill(std::chrono::steady_clock::time_point Deadline) {
  auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
      Deadline - std::chrono::steady_clock::now());
  if (Left.count() <= 0)
    return false;
  pollfd Fd{FFd, POLLIN, 0};
  if (::poll(&Fd, 1, int(Left.count())) <= 0)
    return false;
  char Chunk[65536];
  ssize_t Count = ::recv(FFd, Chunk, sizeof Chunk, 0);
  if (Count <= 0)
    return false;
  FBuffer.append(Chunk, size_t(Count));
  return true;
}

THttpAnswer TRawConnection::ReadAnswer(bool Head, std::chrono::milliseconds Timeout) {
  auto Deadline = std::chrono::steady_clock::now() + Timeout;
  THttpAnswer Answer;
  size_t HeadEnd;
  while ((HeadEnd = FBuffer.find("\r\n\r\n")) == std::string::npos)
    if (!Fill(Deadline))
      return Answer;
  ParseHead(FBuffer.substr(0, HeadEnd), Answer);
  // A HEAD answer may state the length of a body that is not sent, so it must not be waited for.
  // Without a Content-Length the empty text converts to 0.
  size_t Length = Head ? 0 : std::strtoul(Answer.Header("content-length").c_str(), nullptr, 10);
  // The 4 is the blank line "\r\n\r\n". With HeadEnd 40 and Length 5, 49 bytes are needed; if they
  // don't all arrive, Status stays set and Body is short.
  while (FBuffer.size() < HeadEnd + 4 + Length)
    if (!Fill(Deadline))
      break;
  Answer.Body = FBuffer.substr(HeadEnd + 4, Length);
  // Removes this answer only; bytes of a following one that arrived with it stay for the next
  // call.
  FBuffer.erase(0, std::min(FBuffer.size(), HeadEnd + 4 + Length));
  return Answer;
}

// Reads and discards what still arrives, without adding it to FBuffer, so answers of interest must
// be read first. A reset counts as closed too, and the 50 ms steps bound how far the wait can
// overrun.
bool TRawConnection::WaitClosed(std::chrono::milliseconds Timeout) {
  auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (std::chrono::steady_clock::now() < Deadline) {
    pollfd Fd{FFd, POLLIN, 0};
    if (::poll(&Fd, 1, 50) > 0) {
      char Chunk[4096];
      ssize_t Count = ::recv(FFd, Chunk, sizeof Chunk, 0);
      if (Count <= 0)
        return true;
    }
  }
  return false;
}
