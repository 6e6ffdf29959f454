#pragma once

#include "Core.Types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// The HTTP transfers of a speed test: bodies without data and the client that moves them.

class EInvalidOperation : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// A stream without data: reads give zero bytes, writes are counted and dropped,
// so a transfer of any size costs no memory.
class TNullStream {
public:
  enum TSeekOrigin { soBeginning, soCurrent, soEnd };

  int64_t Read(void *Buffer, int64_t Count);
  int64_t Write(const void *Buffer, int64_t Count);
  // Only reports the position: a non-zero offset throws EInvalidOperation.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin);
  void SetSize(int64_t Value) { FSize = Value; }
  int64_t Size() const { return FSize; }
  int64_t Position() const { return FPosition; }

private:
  int64_t FSize = 0;
  int64_t FPosition = 0;
};

class ESpeedTransferError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Progress report of the running request: the cumulative byte count of the
// request. Returning true aborts the request.
using TTransferProgress = std::function<bool(int64_t Count)>;

// The HTTP client of one series of transfers; consecutive requests reuse the
// connection. Every failure (connection, TLS, abort, an HTTP status other than 2xx)
// throws ESpeedTransferError with the reason.
class TSpeedTransfer {
public:
  virtual ~TSpeedTransfer() = default;
  // POST Url with Body.Size() zero bytes read from Body.
  virtual void Upload(const std::string &Url, TNullStream &Body,
                      const TTransferProgress &Progress) = 0;
  // GET Url, writing the response body into Body.
  virtual void Download(const std::string &Url, TNullStream &Body,
                        const TTransferProgress &Progress) = 0;
  // The socket of the running request, for reading its round trip; -1 when unknown.
  virtual int ConnectionSocket() const { return -1; }
};

// libcurl, one easy handle per series. Upload progress is the number of body
// bytes the peer has acknowledged, not the number handed to the socket.
class TCurlSpeedTransfer : public TSpeedTransfer {
public:
  // Initialises libcurl once for the process (not thread-safe before libcurl 7.84:
  // called early, before transfers run on several threads).
  static void GlobalInit();

  // How upload progress is counted: bytes the peer acknowledged, or (for comparison
  // in the benchmark only) bytes handed to the socket.
  enum TUploadCount { ucAcknowledged, ucHandedToSocket };

  // CaFile: an extra trusted CA (PEM) beside the system's, or empty.
  // Abort: a manual-reset event that, once set, aborts the running request at once.
  explicit TCurlSpeedTransfer(const std::string &CaFile, TEvent *Abort = nullptr,
                              TUploadCount UploadCount = ucAcknowledged);
  ~TCurlSpeedTransfer() override;
  void Upload(const std::string &Url, TNullStream &Body,
              const TTransferProgress &Progress) override;
  void Download(const std::string &Url, TNullStream &Body,
                const TTransferProgress &Progress) override;
  int ConnectionSocket() const override;

  struct TState;

private:
  void Perform(const std::string &Url);

  std::unique_ptr<TState> FState;
};

// Makes the client of one series; Abort is set (and stays set) when the test is aborted.
using TSpeedTransferFactory = std::function<std::unique_ptr<TSpeedTransfer>(TEvent &Abort)>;
