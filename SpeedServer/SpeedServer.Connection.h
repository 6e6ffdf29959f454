#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

// One plain-HTTP connection of the speed server: the library's Stream over an
// accepted socket. Small reads (the request line and headers) come from a buffer of
// its own; a read at least that large goes straight from the socket into the
// caller's memory, so that an upload body costs one recv per piece and nothing else.
// Time-outs are the socket's own (SO_RCVTIMEO, SO_SNDTIMEO), not a poll per read.
class TConnectionStream : public httplib::Stream {
public:
  TConnectionStream(int Socket, time_t ReadTimeoutSec, time_t ReadTimeoutUsec,
                    time_t WriteTimeoutSec, time_t WriteTimeoutUsec);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char *Buffer, size_t Size) override;
  ssize_t write(const char *Data, size_t Size) override;
  void get_remote_ip_and_port(std::string &Ip, int &Port) const override;
  void get_local_ip_and_port(std::string &Ip, int &Port) const override;
  int socket() const override { return FSocket; }

  // Waits up to TimeoutSec for the next request's first byte, or until Stop is set;
  // false once a read has failed (the client is gone or stalled mid-request).
  bool WaitForRequest(time_t TimeoutSec, const std::atomic<int> &ListenSocket) const;
  bool Broken() const { return FBroken; }

  static constexpr size_t BufferSize = 16 * 1024;

private:
  ssize_t Receive(char *Buffer, size_t Size);

  int FSocket;
  bool FBroken = false;
  std::unique_ptr<char[]> FBuffer;
  size_t FBegin = 0, FEnd = 0; // buffered bytes not read yet
};

// httplib's plain-HTTP server with its connections served over TConnectionStream.
// The library reads a request body 4 KiB at a time, each after a poll: two system
// calls per 4 KiB held uploads to a third of what a fast link carries.
class TPlainHttpServer : public httplib::Server {
public:
  // The connection the calling thread serves, inside a handler; null elsewhere and
  // on servers of another kind (HTTPS).
  static TConnectionStream *CurrentStream();

private:
  bool process_and_close_socket(int Socket) override;
};
