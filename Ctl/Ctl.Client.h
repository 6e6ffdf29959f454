#pragma once

// vtrctl's end of the command protocol: one blocking exchange at a time with one
// agent, over HTTP/1.1 POST / with pre-emptive Basic authentication (libcurl).

#include "Common.HttpComm.h"
#include "Common.Streaming.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// The agent was reached and said no: a wrong password, a failed command. Exit 1.
class ECtlRefused : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The agent could not be reached or did not answer with a command document. Exit 2.
class ECtlUnreachable : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TCtlClient {
public:
  // Writes a request's named values into the document's root.
  using TRequestBody = std::function<void(TCommandWriter &)>;

  TCtlClient(std::string Host, std::string Password);
  ~TCtlClient();
  TCtlClient(const TCtlClient &) = delete;
  TCtlClient &operator=(const TCtlClient &) = delete;

  // One exchange. On return Reader() holds the answer at its document element.
  // Raises ECtlRefused for a refused login or a failed command (the agent's
  // message), ECtlUnreachable for everything else.
  TCommandReader &Execute(TXMLCommand Command, const TRequestBody &Body = {});
  TCommandReader &Reader() { return FReader; }

  void SetPassword(const std::string &Value) { FPassword = Value; }
  // Gives up an exchange that has not ended within this time: connecting, sending and
  // the whole answer together.
  void SetTimeout(std::chrono::seconds Value) { FTimeout = Value; }

  // "http://" + host (an IPv6 address in brackets) + ":8703" unless a port is named.
  static std::string BuildUrl(const std::string &Host);

private:
  struct TCurl;
  void Post();
  [[noreturn]] void RaiseTransferError(int Result);

  std::unique_ptr<TCurl> FCurl;
  std::string FHost;
  std::string FPassword;
  std::chrono::seconds FTimeout{DefaultExchangeTimeout};
  std::string FRequestStream;
  std::string FResponseStream;
  TCommandWriter FWriter{FRequestStream};
  TCommandReader FReader{FResponseStream};
};
