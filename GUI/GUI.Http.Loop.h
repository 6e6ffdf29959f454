#pragma once

// The console's network thread. Every exchange of every device runs on one libcurl multi
// handle, so a console watching a thousand agents holds a bounded number of connections
// and file descriptors rather than a thread, a connection and wake-up descriptors per
// agent. Finished connections stay open in a shared cache for the next poll; transfers
// beyond the connection limit wait their turn in the order they came.

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class TGUIHttpLoop {
public:
  enum class TEnd { Done, Aborted, Stalled, TimedOut };

  // The connection a transfer used, recognised by its socket and both its addresses.
  struct TConnection {
    curl_socket_t Socket = CURL_SOCKET_BAD;
    sockaddr_storage Local{}, Peer{};
  };

  // One exchange handed to the loop. The owner keeps it (and its easy handle) alive until
  // Finished has been called; Finished runs on the network thread, exactly once.
  struct TTransfer {
    CURL *Easy = nullptr;
    // The exchange is given up when no byte moved for this long (Stalled), or when it
    // has not ended this long after it was handed to the loop (TimedOut).
    std::chrono::milliseconds StallTimeout{30000};
    std::chrono::milliseconds TotalTimeout{30000};
    // Result is libcurl's result when End is Done.
    std::function<void(TEnd End, CURLcode Result)> Finished;

    // Kept by the network thread.
    TConnection Connection;
    curl_off_t Moved = 0;
    std::chrono::steady_clock::time_point Started;
    std::chrono::steady_clock::time_point LastActivity;
  };

  static TGUIHttpLoop &Instance();
  ~TGUIHttpLoop();
  TGUIHttpLoop(const TGUIHttpLoop &) = delete;
  TGUIHttpLoop &operator=(const TGUIHttpLoop &) = delete;

  // Any thread.
  void Add(TTransfer &Transfer);
  // Ends a running transfer with TEnd::Aborted; nothing happens to one that has finished.
  void Abort(TTransfer &Transfer);
  // Closes the connection if it is still the one a transfer used (any thread): a device
  // that is removed, or that gives up its connection, does not leave it open at the agent.
  void Close(const TConnection &Connection);

  // Open connections at most, from the open-files limit: half of what remains after the
  // console's own files, as a connection may briefly need a second descriptor (a name
  // lookup), and at most 512.
  static int ConnectionLimit();

private:
  TGUIHttpLoop();
  void Run();
  void TakeRequests();
  void Finish(TTransfer &Transfer, TEnd End, CURLcode Result);
  void Shutdown(const TConnection &Connection);
  static void NoteConnection(TTransfer &Transfer);
  void CheckTimeLimits();
  int WaitMilliseconds();

  CURLM *FMulti;
  std::mutex FLock;
  std::vector<TTransfer *> FToAdd;
  std::vector<TTransfer *> FToAbort;
  std::vector<TConnection> FToClose;
  bool FStopping = false;
  // The network thread's own.
  std::set<TTransfer *> FRunning;
  // Sockets of connections that a transfer is using right now: never shut down, also
  // when another device to the same agent has taken over a connection from the cache.
  std::set<curl_socket_t> FBusySockets;
  std::thread FThread;
};
