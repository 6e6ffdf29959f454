#include "GUI.Http.Loop.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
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
      if (Transfer)
        Finish(*Transfer, TEnd::Done, Result);
    }
    CheckStalls();
    curl_multi_poll(FMulti, nullptr, 0, WaitMilliseconds(), nullptr);
  }
}

void TGUIHttpLoop::TakeRequests() {
  std::vector<TTransfer *> ToAdd, ToAbort;
  {
    std::lock_guard Guard(FLock);
    ToAdd.swap(FToAdd);
    ToAbort.swap(FToAbort);
  }
  for (TTransfer *Transfer : ToAdd) {
    curl_easy_setopt(Transfer->Easy, CURLOPT_PRIVATE, Transfer);
    curl_easy_setopt(Transfer->Easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(Transfer->Easy, CURLOPT_XFERINFOFUNCTION, NoteProgress);
    curl_easy_setopt(Transfer->Easy, CURLOPT_XFERINFODATA, Transfer);
    Transfer->Moved = 0;
    Transfer->LastActivity = TClock::now();
    FRunning.insert(Transfer);
    curl_multi_add_handle(FMulti, Transfer->Easy);
  }
  for (TTransfer *Transfer : ToAbort)
    if (FRunning.count(Transfer))
      Finish(*Transfer, TEnd::Aborted, CURLE_OK);
}

void TGUIHttpLoop::Finish(TTransfer &Transfer, TEnd End, CURLcode Result) {
  FRunning.erase(&Transfer);
  // Removing a transfer that has not finished closes its connection.
  curl_multi_remove_handle(FMulti, Transfer.Easy);
  Transfer.Finished(End, Result);
}

void TGUIHttpLoop::CheckStalls() {
  const auto Now = TClock::now();
  std::vector<TTransfer *> Stalled;
  for (TTransfer *Transfer : FRunning)
    if (Now - Transfer->LastActivity >= Transfer->StallTimeout)
      Stalled.push_back(Transfer);
  for (TTransfer *Transfer : Stalled)
    Finish(*Transfer, TEnd::Stalled, CURLE_OK);
}

// Until libcurl has something to do or the first running transfer would stall; without
// transfers, until woken (idle connections need no attention).
int TGUIHttpLoop::WaitMilliseconds() {
  long CurlWait = -1;
  curl_multi_timeout(FMulti, &CurlWait);
  auto Wait = std::chrono::milliseconds(CurlWait < 0 ? INT_MAX : CurlWait);
  const auto Now = TClock::now();
  for (TTransfer *Transfer : FRunning)
    Wait = std::min(Wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                              Transfer->LastActivity + Transfer->StallTimeout - Now) +
                              std::chrono::milliseconds(1));
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(Wait.count(), 0, INT_MAX));
}
