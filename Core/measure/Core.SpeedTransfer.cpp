#include "Core.SpeedTransfer.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <vector>

int64_t TNullStream::Read(void *Buffer, int64_t Count) {
  std::memset(Buffer, 0, static_cast<size_t>(Count));
  FPosition += Count;
  return Count;
}

int64_t TNullStream::Write(const void *, int64_t Count) {
  FPosition += Count;
  if (FPosition > FSize)
    FSize = FPosition;
  return Count;
}

int64_t TNullStream::Seek(int64_t Offset, TSeekOrigin) {
  if (Offset != 0)
    throw EInvalidOperation("Seeking NULL stream");
  return FPosition;
}

namespace {
// Upper bound of one wait of the transfer loop, so that progress (and with it
// the per-second counts) is sampled at least this often even while the socket
// is blocked behind a slow link.
constexpr long ProgressPollMs = 10;
} // namespace

// curl_global_init is not thread-safe before libcurl 7.84; do it once, early.
void TCurlSpeedTransfer::GlobalInit() {
  static const CURLcode Result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (Result != CURLE_OK)
    throw ESpeedTransferError(std::string("libcurl: ") + curl_easy_strerror(Result));
}

struct TCurlSpeedTransfer::TState {
  CURLM *Multi = nullptr;
  CURL *Easy = nullptr;
  std::string CaFile;
  TEvent *Abort = nullptr;
  // Extra request headers: "Expect:" (none), see the constructor.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> Headers{nullptr, curl_slist_free_all};
  TCurlSpeedTransfer::TUploadCount UploadCount = TCurlSpeedTransfer::ucAcknowledged;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};

  // The request in progress.
  TNullStream *Body = nullptr;
  const TTransferProgress *Progress = nullptr;
  bool Upload = false;
  // tcpi_bytes_acked of the connection just before the body started to go out.
  int64_t AckedBase = -1;
  int64_t AckedCount = 0; // never goes back
  // Sockets curl has opened and not yet closed. CURLINFO_ACTIVESOCKET only
  // knows a connection after its first transfer has ended.
  std::vector<curl_socket_t> Sockets;

  // Body bytes of the running upload that the peer has acknowledged. Bytes the
  // socket has taken may still sit in the send queue or the link's buffers for
  // seconds; only acknowledged bytes have crossed the link.
  int64_t AckedUploadCount(int64_t Sent) {
    // While several connection attempts race, no body byte has gone out yet.
    if (Sockets.size() != 1)
      return 0;
    curl_socket_t Socket = Sockets.front();
    tcp_info Info{};
    socklen_t Length = sizeof Info;
    if (getsockopt(Socket, IPPROTO_TCP, TCP_INFO, &Info, &Length) != 0)
      return 0;
    // Selectively acknowledged segments have crossed the link too; without them
    // a loss would hold the count back and release it in one lump later.
    auto Acked = static_cast<int64_t>(Info.tcpi_bytes_acked) +
                 static_cast<int64_t>(Info.tcpi_sacked) * Info.tcpi_snd_mss;
    // Until the first body byte leaves, everything acknowledged belongs to
    // earlier requests, the TLS handshake or this request's header.
    if (Sent == 0 || AckedBase < 0) {
      AckedBase = static_cast<int64_t>(Info.tcpi_bytes_acked);
      AckedCount = 0;
      return 0;
    }
    // TLS records and the header add a little to the acknowledged bytes; a short
    // last segment counted as a full one is caught by the same limit.
    AckedCount = std::clamp<int64_t>(Acked - AckedBase, AckedCount, Sent);
    return AckedCount;
  }
};

namespace {
using TState = TCurlSpeedTransfer::TState;

size_t WriteBody(char *Data, size_t Size, size_t Count, void *User) {
  auto *State = static_cast<TState *>(User);
  // The answer to an upload is discarded; it is not part of the body.
  if (State->Upload)
    return Size * Count;
  return static_cast<size_t>(State->Body->Write(Data, static_cast<int64_t>(Size * Count)));
}

size_t ReadBody(char *Buffer, size_t Size, size_t Count, void *User) {
  auto *State = static_cast<TState *>(User);
  // The stream never ends by itself; the body is exactly its size.
  int64_t Left = State->Body->Size() - State->Body->Position();
  int64_t Wanted = std::min<int64_t>(Left, static_cast<int64_t>(Size * Count));
  return Wanted <= 0 ? 0 : static_cast<size_t>(State->Body->Read(Buffer, Wanted));
}

int OnCurlProgress(void *User, curl_off_t, curl_off_t DownloadNow, curl_off_t,
                   curl_off_t UploadNow) {
  auto *State = static_cast<TState *>(User);
  int64_t Count = DownloadNow;
  if (State->Upload)
    Count = State->UploadCount == TCurlSpeedTransfer::ucAcknowledged
                ? State->AckedUploadCount(UploadNow)
                : UploadNow;
  return (*State->Progress)(Count) ? 1 : 0;
}

int OnSocketOpened(void *User, curl_socket_t Socket, curlsocktype Purpose) {
  if (Purpose == CURLSOCKTYPE_IPCXN)
    static_cast<TState *>(User)->Sockets.push_back(Socket);
  return CURL_SOCKOPT_OK;
}

int OnSocketClose(void *User, curl_socket_t Socket) {
  auto &Sockets = static_cast<TState *>(User)->Sockets;
  Sockets.erase(std::remove(Sockets.begin(), Sockets.end(), Socket), Sockets.end());
  return ::close(Socket);
}

// Trusts the configured CA in addition to the system's store.
CURLcode AddExtraCa(CURL *, void *SslContext, void *User) {
  auto *State = static_cast<TState *>(User);
  X509_STORE *Store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(SslContext));
  if (X509_STORE_load_file(Store, State->CaFile.c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// An error page or a "slow down" answer has a body too; counting it would measure the
// wrong thing.
void CheckStatus(CURL *Easy) {
  long Status = 0;
  curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &Status);
  if (Status >= 200 && Status <= 299)
    return;
  std::string Text = "HTTP status " + std::to_string(Status);
  curl_header *RetryAfter = nullptr;
  if ((Status == 429 || Status == 503) &&
      curl_easy_header(Easy, "Retry-After", 0, CURLH_HEADER, -1, &RetryAfter) == CURLHE_OK)
    Text += std::string(", Retry-After: ") + RetryAfter->value;
  throw ESpeedTransferError(Text);
}

void Check(CURLcode Code, const char *What) {
  if (Code != CURLE_OK)
    throw ESpeedTransferError(std::string(What) + ": " + curl_easy_strerror(Code));
}
} // namespace

TCurlSpeedTransfer::TCurlSpeedTransfer(const std::string &CaFile, TEvent *Abort,
                                       TUploadCount UploadCount)
    : FState(std::make_unique<TState>()) {
  FState->UploadCount = UploadCount;
  GlobalInit();
  FState->CaFile = CaFile;
  FState->Abort = Abort;
  FState->Multi = curl_multi_init();
  FState->Easy = curl_easy_init();
  if (!FState->Multi || !FState->Easy) {
    curl_easy_cleanup(FState->Easy);
    curl_multi_cleanup(FState->Multi);
    throw ESpeedTransferError("libcurl: cannot create a transfer handle");
  }
  CURL *Easy = FState->Easy;
  // An upload goes out at once, without "Expect: 100-continue": a server or proxy that
  // never answers it would hold every upload back by curl's wait (a second that
  // counts no byte), and one that refuses it with 417 would fail the upload.
  FState->Headers.reset(curl_slist_append(nullptr, "Expect:"));
  if (!FState->Headers) {
    curl_easy_cleanup(FState->Easy);
    curl_multi_cleanup(FState->Multi);
    throw ESpeedTransferError("libcurl: cannot create a header list");
  }
  curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, FState->Headers.get());
  curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(Easy, CURLOPT_ERRORBUFFER, FState->ErrorBuffer);
  // The size of curl's own command-line tool: fewer, larger write callbacks.
  curl_easy_setopt(Easy, CURLOPT_BUFFERSIZE, 102400L);
  // Uploads: with curl's 64 KiB the client spends about 1.6 times the CPU per byte on
  // sends and progress calls and holds a fast link (10 Gbit/s and more) below its rate.
  curl_easy_setopt(Easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(Easy, CURLOPT_WRITEDATA, FState.get());
  curl_easy_setopt(Easy, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(Easy, CURLOPT_READDATA, FState.get());
  curl_easy_setopt(Easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(Easy, CURLOPT_XFERINFOFUNCTION, OnCurlProgress);
  curl_easy_setopt(Easy, CURLOPT_XFERINFODATA, FState.get());
  curl_easy_setopt(Easy, CURLOPT_SOCKOPTFUNCTION, OnSocketOpened);
  curl_easy_setopt(Easy, CURLOPT_SOCKOPTDATA, FState.get());
  curl_easy_setopt(Easy, CURLOPT_CLOSESOCKETFUNCTION, OnSocketClose);
  curl_easy_setopt(Easy, CURLOPT_CLOSESOCKETDATA, FState.get());
  if (!CaFile.empty()) {
    curl_easy_setopt(Easy, CURLOPT_SSL_CTX_FUNCTION, AddExtraCa);
    curl_easy_setopt(Easy, CURLOPT_SSL_CTX_DATA, FState.get());
  }
}

TCurlSpeedTransfer::~TCurlSpeedTransfer() {
  curl_easy_cleanup(FState->Easy);
  curl_multi_cleanup(FState->Multi);
}

void TCurlSpeedTransfer::Upload(const std::string &Url, TNullStream &Body,
                                const TTransferProgress &Progress) {
  FState->Body = &Body;
  FState->Progress = &Progress;
  FState->Upload = true;
  FState->AckedBase = -1;
  curl_easy_setopt(FState->Easy, CURLOPT_POST, 1L);
  curl_easy_setopt(FState->Easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(FState->Easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(Body.Size()));
  Perform(Url);
}

void TCurlSpeedTransfer::Download(const std::string &Url, TNullStream &Body,
                                  const TTransferProgress &Progress) {
  FState->Body = &Body;
  FState->Progress = &Progress;
  FState->Upload = false;
  curl_easy_setopt(FState->Easy, CURLOPT_HTTPGET, 1L);
  Perform(Url);
}

int TCurlSpeedTransfer::ConnectionSocket() const {
  return FState->Sockets.size() == 1 ? FState->Sockets.front() : -1;
}

void TCurlSpeedTransfer::Perform(const std::string &Url) {
  TState &State = *FState;
  State.ErrorBuffer[0] = 0;
  Check(curl_easy_setopt(State.Easy, CURLOPT_URL, Url.c_str()), "URL");
  if (curl_multi_add_handle(State.Multi, State.Easy) != CURLM_OK)
    throw ESpeedTransferError("libcurl: cannot start the request");
  struct TRemoveHandle {
    TState &State;
    ~TRemoveHandle() { curl_multi_remove_handle(State.Multi, State.Easy); }
  } RemoveHandle{State};

  int Running = 1;
  while (Running > 0) {
    CURLMcode Code = curl_multi_perform(State.Multi, &Running);
    if (Code != CURLM_OK)
      throw ESpeedTransferError(std::string("libcurl: ") + curl_multi_strerror(Code));
    if (Running == 0)
      break;
    curl_waitfd AbortFd{State.Abort ? State.Abort->Handle() : -1, CURL_WAIT_POLLIN, 0};
    Code = curl_multi_poll(State.Multi, State.Abort ? &AbortFd : nullptr, State.Abort ? 1 : 0,
                           ProgressPollMs, nullptr);
    if (Code != CURLM_OK)
      throw ESpeedTransferError(std::string("libcurl: ") + curl_multi_strerror(Code));
    // While a connection is being set up, libcurl reports progress only about once a
    // second; an abort must not wait for that.
    if (AbortFd.revents & CURL_WAIT_POLLIN)
      throw ESpeedTransferError("Transfer aborted");
  }

  CURLcode Result = CURLE_OK;
  int Left = 0;
  while (CURLMsg *Message = curl_multi_info_read(State.Multi, &Left))
    if (Message->msg == CURLMSG_DONE && Message->easy_handle == State.Easy)
      Result = Message->data.result;
  if (Result != CURLE_OK) {
    std::string Text = curl_easy_strerror(Result);
    if (State.ErrorBuffer[0])
      Text += std::string(": ") + State.ErrorBuffer;
    throw ESpeedTransferError(Text);
  }
  CheckStatus(State.Easy);
}
