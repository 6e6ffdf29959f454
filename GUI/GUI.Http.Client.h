#pragma once

// The console's end of the command protocol: one client per device, one exchange at a
// time. Requests go as HTTP/1.1 POST / with pre-emptive Basic authentication on a
// kept-alive connection; the exchanges of all clients run on the console's one network
// thread (GUI.Http.Loop), which keeps the connections.

#include "Common.HttpComm.h"
#include "Common.Streaming.h"
#include "Common.Types.h"
#include "GUI.Http.Loop.h"
#include "GUI.Types.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

// A date-valued request value: only the date travels, the time of day is dropped.
struct TCommandDate {
  TDateTime Value = 0;
};

// One named value of a request. The alternative chooses the writer operation; a
// floating-point value is not a request value (its constructor is deleted).
class TCommandValue {
public:
  using TValue = std::variant<int8_t, int16_t, int32_t, uint8_t, uint16_t, uint32_t, int64_t,
                              uint64_t, bool, std::string, TCommandDate>;

  TCommandValue(int8_t Value) : FValue(Value) {}
  TCommandValue(int16_t Value) : FValue(Value) {}
  TCommandValue(int32_t Value) : FValue(Value) {}
  TCommandValue(uint8_t Value) : FValue(Value) {}
  TCommandValue(uint16_t Value) : FValue(Value) {}
  TCommandValue(uint32_t Value) : FValue(Value) {}
  TCommandValue(int64_t Value) : FValue(Value) {}
  TCommandValue(uint64_t Value) : FValue(Value) {}
  TCommandValue(bool Value) : FValue(Value) {}
  TCommandValue(std::string Value) : FValue(std::move(Value)) {}
  TCommandValue(const char *Value) : FValue(std::string(Value)) {}
  TCommandValue(TCommandDate Value) : FValue(Value) {}
  TCommandValue(double) = delete;
  static TCommandValue Date(TDateTime Value) { return TCommandValue(TCommandDate{Value}); }

  const TValue &Value() const { return FValue; }

private:
  TValue FValue;
};

// An HTTP error status other than 403; the message is the status line
// ("HTTP/1.1 500 Internal Server Error").
class EHttpProtocolError : public std::runtime_error {
public:
  EHttpProtocolError(int StatusCode, const std::string &Message)
      : std::runtime_error(Message), FStatusCode(StatusCode) {}
  int StatusCode() const { return FStatusCode; }

private:
  int FStatusCode;
};

// The agent's certificate is not the one pinned for this device.
class ECertificateChanged : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

using TCommandNames = std::vector<std::string>;
using TCommandValues = std::vector<TCommandValue>;
// The end of an exchange started with Begin: null when Reader() holds the answer, else
// what Execute would have raised.
using TExchangeFinished = std::function<void(std::exception_ptr Error)>;

class TGUIHttpClient : public TCommonHttpComm {
public:
  TGUIHttpClient();
  ~TGUIHttpClient() override;
  TGUIHttpClient(const TGUIHttpClient &) = delete;
  TGUIHttpClient &operator=(const TGUIHttpClient &) = delete;

  // One exchange. On return Reader() holds the answer at its document element.
  // Raises EHttpException for a refused password ("Incorrect password") and for a
  // command the service answered as failed (its message); other failures
  // (connection, HTTP status, malformed answer) raise their own errors.
  // Not on the network thread (a Finished handler).
  void Execute(TXMLCommand Command, const TCommandNames &Names, const TCommandValues &Values);
  // The same exchange without waiting: returns at once and calls Finished on the network
  // thread (at once on this one when the client was aborted). Nothing else may use the
  // client until then.
  void Begin(TXMLCommand Command, const TCommandNames &Names, const TCommandValues &Values,
             TExchangeFinished Finished);
  // Gives up the connection; the next exchange opens a new one.
  void Disconnect();
  // Makes a running exchange and every later one fail at once (thread-safe).
  // Used by a device that is being destroyed.
  void AbortTransfers();

  TCommandReader &Reader() { return FReader; }
  const std::string &Host() const { return FHost; }
  void SetHost(const std::string &Value) { FHost = Value; }
  const std::string &Password() const { return FPassword; }
  void SetPassword(const std::string &Value) { FPassword = Value; }

  // A connection attempt gives up after ConnectTimeout; an exchange gives up when
  // no byte has moved for StallTimeout, and when it has not ended after TotalTimeout
  // (however steadily bytes trickle in). Defaults: 10 s, 30 s and 30 s.
  void SetTimeouts(std::chrono::milliseconds ConnectTimeout, std::chrono::milliseconds StallTimeout,
                   std::chrono::milliseconds TotalTimeout = DefaultExchangeTimeout);

  // "http://" (or the "https://" the host starts with) + host (IPv6 in brackets)
  // + ":8703" unless a port is named.
  static std::string BuildUrl(const std::string &Host);
  // The host without a leading "http://" or "https://".
  static std::string WithoutScheme(const std::string &Host);
  static bool IsHttps(const std::string &Host);

  // Over HTTPS the agent's certificate is pinned by its SHA-256 fingerprint
  // ("AB:CD:..."), as SSH pins host keys: the first connection takes whatever
  // certificate the agent shows and remembers it; a later connection to a
  // different certificate is refused before the password is sent. Empty: nothing
  // pinned yet. Thread-safe.
  std::string Fingerprint() const;
  void SetFingerprint(const std::string &Value);
  // True once after the first connection pinned a certificate (then cleared).
  bool TakeNewlyPinned();
  // Answers larger than this are refused (a month of data is a few megabytes).
  static constexpr size_t MaxAnswerSize = ::MaxAnswerSize;
  // How many TCP connections this client has opened so far.
  int ConnectionCount() const { return FConnectionCount.load(); }

  struct TCurl;

private:
  void PrepareRequest(TXMLCommand Command, const TCommandNames &Names,
                      const TCommandValues &Values);
  void PrepareTransfer();
  void ExchangeEnded(TGUIHttpLoop::TEnd End, int Result);
  void CheckOutcome(TGUIHttpLoop::TEnd End, int Result);

  std::unique_ptr<TCurl> FCurl;
  std::string FRequestStream;
  std::string FResponseStream;
  TCommandReader FReader{FResponseStream};
  TCommandWriter FWriter{FRequestStream};
  std::string FHost;
  std::string FPassword;
  mutable std::mutex FPinLock;
  std::string FFingerprint;
  bool FNewlyPinned = false;
  std::chrono::milliseconds FConnectTimeout{10000};
  std::chrono::milliseconds FStallTimeout{30000};
  std::chrono::milliseconds FTotalTimeout{DefaultExchangeTimeout};
  std::atomic<int> FConnectionCount{0};
  TExchangeFinished FFinished;
};
