#include "GUI.Http.Loop.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace {

using TClock = std::chrono::steady_clock;

// Descriptors kept for everything of the console but the agents' connections: the
// display, settings, exports, libraries.
constexpr long ReservedFiles = 160;
constexpr long MaxConnections = 512;

int NoteProgress(void *Target, curl_off_t, curl_off_t DownNow, curl_off_t, curl_off_t UpNow) {
  auto &Transfer = *static_cast<TGUIHttpLoop::TTransfer *>(Target);
  if (DownNow + UpNow != Transfer.Moved) {
    Transfer.Moved = DownNow + UpNow;
    Transfer.LastActivity = TClock::now();
  }
  return 0;
}

int NoteSocket(CURL *, curl_socket_t Socket, int What, void *Target, void *) {
  auto &Busy = *static_cast<std::set<curl_socket_t> *>(Target);
  if (What == CURL_POLL_REMOVE)
    Busy.erase(Socket);
  else
    Busy.insert(Socket);
  return 0;
}

} // namespace

TGUIHttpLoop &TGUIHttpLoop::Instance() {
  static TGUIHttpLoop Loop;
  return Loop;
}

int TGUIHttpLoop::ConnectionLimit() {
  rlimit Limit{};
  long Files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0)
    Files = Limit.rlim_cur == RLIM_INFINITY ? LONG_MAX / 2 : static_cast<long>(Limit.rlim_cur);
  return static_cast<int>(std::clamp((Files - ReservedFiles) / 2, 4L, MaxConnections));
}

TGUIHttpLoop::TGUIHttpLoop() {
  static std::once_flag Once;
  std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  FMulti = curl_multi_init();
  if (!FMulti)
    throw std::runtime_error("Cannot create the HTTP client");
  const long Limit = ConnectionLimit();
  curl_multi_setopt(FMulti, CURLMOPT_MAX_TOTAL_CONNECTIONS, Limit);
  curl_multi_setopt(FMulti, CURLMOPT_MAXCONNECTS, Limit);
  curl_multi_setopt(FMulti, CURLMOPT_SOCKETFUNCTION, NoteSocket);
  curl_multi_setopt(FMulti, CURLMOPT_SOCKETDATA, &FBusySockets);
  FThread = std::thread([this] { Run(); });
}

TGUIHttpLoop::~TGUIHttpLoop() {
  {
    std::lock_guard Guard(FLock);
    FStopping = true;
  }
  curl_multi_wakeup(FMulti);
  FThread.join();
  for (TTransfer *Transfer : FRunning)
    curl_multi_remove_handle(FMulti, Transfer->Easy);
  curl_multi_cleanup(FMulti);
}

void TGUIHttpLoop::Add(TTransfer &Transfer) {
  {
    std::lock_guard Guard(FLock);
    FToAdd.push_back(&Transfer);
  }
  curl_multi_wakeup(FMulti);
}

void TGUIHttpLoop::Close(const TConnection &Connection) {
  if (Connection.Socket == CURL_SOCKET_BAD)
    return;
  {
    std::lock_guard Guard(FLock);
    FToClose.push_back(Connection);
  }
  curl_multi_wakeup(FMulti);
}

void TGUIHttpLoop::Abort(TTransfer &Transfer) {
  {
    std::lock_guard Guard(FLock);
    FToAbort.push_back(&Transfer);
  }
  curl_multi_wakeup(FMulti);
}

void TGUIHttpLoop::Run() {
  for (;;) {
    {
      std::lock_guard Guard(FLock);
      if (FStopping)
        return;
    }
    TakeRequests();
    int Running = 0;
    curl_multi_perform(FMulti, &Running);
    int Pending = 0;
    while (CURLMsg *Message = curl_multi_info_read(FMulti, &Pending)) {
      if (Message->msg != CURLMSG_DONE)
        continue;
      TTransfer *Transfer = nullptr;
      curl_easy_getinfo(Message->easy_handle, CURLINFO_PRIVATE, &Transfer);
      // The message is invalid once its handle is removed.
      const CURLcode Result = Message->data.result;
      if (!Transfer)
        continue;
      NoteConnection(*Transfer);
      // An agent that refused a request gets a new connection for the next one.
      long Status = 0;
      curl_easy_getinfo(Message->easy_handle, CURLINFO_RESPONSE_CODE, &Status);
      if (Result == CURLE_OK && Status >= 400)
        Shutdown(Transfer->Connection);
      Finish(*Transfer, TEnd::Done, Result);
    }
    CheckTimeLimits();
    curl_multi_poll(FMulti, nullptr, 0, WaitMilliseconds(), nullptr);
  }
}

void TGUIHttpLoop::TakeRequests() {
  std::vector<TTransfer *> ToAdd, ToAbort;
  std::vector<TConnection> ToClose;
  {
    std::lock_guard Guard(FLock);
    ToAdd.swap(FToAdd);
    ToAbort.swap(FToAbort);
    ToClose.swap(FToClose);
  }
  for (const TConnection &Connection : ToClose)
    Shutdown(Connection);
  for (TTransfer *Transfer : ToAdd) {
    curl_easy_setopt(Transfer->Easy, CURLOPT_PRIVATE, Transfer);
    curl_easy_setopt(Transfer->Easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(Transfer->Easy, CURLOPT_XFERINFOFUNCTION, NoteProgress);
    curl_easy_setopt(Transfer->Easy, CURLOPT_XFERINFODATA, Transfer);
    Transfer->Moved = 0;
    Transfer->Started = Transfer->LastActivity = TClock::now();
    FRunning.insert(Transfer);
    curl_multi_add_handle(FMulti, Transfer->Easy);
  }
  for (TTransfer *Transfer : ToAbort)
    if (FRunning.count(Transfer))
      Finish(*Transfer, TEnd::Aborted, CURLE_OK);
}

// Shuts down a cached connection that no transfer uses (libcurl drops it as dead when it
// next looks at it). Runs on the network thread, which alone closes sockets of the cache: a
// socket that still has the same addresses is the same connection.
void TGUIHttpLoop::Shutdown(const TConnection &Connection) {
  if (Connection.Socket == CURL_SOCKET_BAD || FBusySockets.count(Connection.Socket))
    return;
  sockaddr_storage Local{}, Peer{};
  socklen_t LocalLength = sizeof Local, PeerLength = sizeof Peer;
  if (::getsockname(Connection.Socket, reinterpret_cast<sockaddr *>(&Local), &LocalLength) != 0 ||
      ::getpeername(Connection.Socket, reinterpret_cast<sockaddr *>(&Peer), &PeerLength) != 0)
    return;
  if (std::memcmp(&Local, &Connection.Local, sizeof Local) == 0 &&
      std::memcmp(&Peer, &Connection.Peer, sizeof Peer) == 0)
    ::shutdown(Connection.Socket, SHUT_RDWR);
}

void TGUIHttpLoop::Finish(TTransfer &Transfer, TEnd End, CURLcode Result) {
  FRunning.erase(&Transfer);
  // Removing a transfer that has not finished closes its connection.
  curl_multi_remove_handle(FMulti, Transfer.Easy);
  Transfer.Finished(End, Result);
}

// The connection a finished transfer leaves in the cache (libcurl finds it while the
// handle is still attached).
void TGUIHttpLoop::NoteConnection(TTransfer &Transfer) {
  TConnection &Connection = Transfer.Connection;
  Connection = TConnection();
  curl_socket_t Socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(Transfer.Easy, CURLINFO_ACTIVESOCKET, &Socket) != CURLE_OK ||
      Socket == CURL_SOCKET_BAD)
    return;
  socklen_t LocalLength = sizeof Connection.Local, PeerLength = sizeof Connection.Peer;
  if (::getsockname(Socket, reinterpret_cast<sockaddr *>(&Connection.Local), &LocalLength) == 0 &&
      ::getpeername(Socket, reinterpret_cast<sockaddr *>(&Connection.Peer), &PeerLength) == 0)
    Connection.Socket = Socket;
}

// Ends the transfers that went quiet or took too long in all: an agent that sends a
// byte now and then never stalls, and must not hold its device for ever.
void TGUIHttpLoop::CheckTimeLimits() {
  const auto Now = TClock::now();
  std::vector<std::pair<TTransfer *, TEnd>> Ended;
  for (TTransfer *Transfer : FRunning)
    if (Now - Transfer->Started >= Transfer->TotalTimeout)
      Ended.emplace_back(Transfer, TEnd::TimedOut);
    else if (Now - Transfer->LastActivity >= Transfer->StallTimeout)
      Ended.emplace_back(Transfer, TEnd::Stalled);
  for (const auto &[Transfer, End] : Ended)
    Finish(*Transfer, End, CURLE_OK);
}

// Until libcurl has something to do or the first running transfer would stall or run
// out of time; without transfers, until woken (idle connections need no attention).
int TGUIHttpLoop::WaitMilliseconds() {
  long CurlWait = -1;
  curl_multi_timeout(FMulti, &CurlWait);
  auto Wait = std::chrono::milliseconds(CurlWait < 0 ? INT_MAX : CurlWait);
  const auto Now = TClock::now();
  for (TTransfer *Transfer : FRunning) {
    const auto Limit = std::min(Transfer->LastActivity + Transfer->StallTimeout,
                                Transfer->Started + Transfer->TotalTimeout);
    Wait = std::min(Wait, std::chrono::duration_cast<std::chrono::milliseconds>(Limit - Now) +
                              std::chrono::milliseconds(1));
  }
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(Wait.count(), 0, INT_MAX));
}
