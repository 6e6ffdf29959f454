#pragma once

// Which connections and requests the HTTP listener serves: the registry that makes
// room for a new connection when the server is full, and the decision, from a
// request's head alone, on its framing, method, size and login.

#include "Core.Http.Guard.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace httplib {
class ContentReader;
struct Request;
struct Response;
} // namespace httplib

class TConnection;
class TWorkers;

// The content type of status pages and of answers that name none.
inline constexpr const char *HtmlContentType = "text/html; charset=utf-8";

// A failure that becomes the HTTP status of the answer.
class ECoreHttpException : public std::runtime_error {
public:
  ECoreHttpException(int StatusCode, const std::string &Message)
      : std::runtime_error(Message), FStatusCode(StatusCode) {}
  int StatusCode() const { return FStatusCode; }

private:
  int FStatusCode;
};

enum THttpMethod { hmGet = 1, hmPost = 2 };
// A set of THttpMethod bits.
using THttpMethods = unsigned;

// How a request without credentials, and one whose credentials are refused, is
// answered. The defaults are the command port's: 401 with the realm and the status
// page, and 403 for refused credentials.
struct TLoginAnswer {
  int RefusedStatus = 403;
  std::string Realm = "Login required";
  // Body of the 401 answer; empty: the status page (text/html).
  std::string Body;
  std::string ContentType;
};

// The base64 text of an "Authorization: Basic" header (RFC 7617) split into user
// name and password; false when the text is not base64.
bool DecodeBasicCredentials(const std::string &Encoded, std::string &User, std::string &Password);

// Counts a connection for its address while it lives.
class TAddressSlot {
public:
  TAddressSlot(TAddressCounter &Counter, std::string Address);
  ~TAddressSlot();
  TAddressSlot(const TAddressSlot &) = delete;
  TAddressSlot &operator=(const TAddressSlot &) = delete;
  bool Held() const { return FHeld; }

private:
  TAddressCounter &FCounter;
  std::string FAddress;
  bool FHeld;
};

// The connections being served, so that a full server can make room. Untrusted
// connections may hold all but TrustedConnections of them; a trusted one finds
// room by ending an untrusted one first.
class TConnectionRegistry {
public:
  TConnectionRegistry(int Max, int Trusted);

  // Adds Connection; when that makes one too many, ends another (see TPhase).
  // False when no other one may be ended: Connection must then end itself.
  bool Add(TConnection &Connection);
  void Remove(TConnection &Connection);
  // Ends every connection, and any wait of one for its login turn (at stop).
  void EvictAll();

private:
  void RemoveLocked(TConnection &Connection);
  // Untrusted before trusted, receiving before idle, then the oldest first.
  static std::tuple<int, int, std::chrono::steady_clock::rep> Rank(const TConnection &Connection);

  size_t FMax, FUntrustedMax;
  size_t FUntrusted = 0;
  std::mutex FMutex;
  std::vector<TConnection *> FLive;
};

// A connection in the registry while it lives, when the registry took it.
class TRegistration {
public:
  TRegistration(TConnectionRegistry &Registry, TConnection &Connection)
      : FRegistry(Registry), FConnection(Connection), FAdded(Registry.Add(Connection)) {}
  ~TRegistration() {
    if (FAdded)
      FRegistry.Remove(FConnection);
  }
  TRegistration(const TRegistration &) = delete;
  TRegistration &operator=(const TRegistration &) = delete;
  bool Added() const { return FAdded; }

private:
  TConnectionRegistry &FRegistry;
  TConnection &FConnection;
  bool FAdded;
};

// What the server decides about a login; each runs on the request's connection
// thread.
class THttpLoginChecks {
public:
  virtual bool CheckPostLogin(const std::string &UserName, const std::string &Password) = 0;
  virtual bool CheckGetLogin(const std::string &UserName, const std::string &Password) = 0;
  // Before any password is checked: may refuse the address with ECoreHttpException.
  virtual void CheckRemoteAccess(const std::string &RemoteIP) = 0;
  // Failed logins of one address, at most once per LoginLogInterval; Count is how
  // many failed since the last report, this one included.
  virtual void ReportLoginFailures(const std::string &RemoteIP, int Count) = 0;

protected:
  ~THttpLoginChecks() = default;
};

struct TAdmissionRules {
  THttpMethods Methods = 0;
  // Methods whose requests need a login; 0: none does.
  THttpMethods LoginMethods = 0;
  TLoginAnswer LoginAnswer;
};

// The decision on a request of CurrentConnection, made before its body is read.
class THttpAdmission {
public:
  THttpAdmission(const TServerLimits &Limits, const TAdmissionRules &Rules,
                 THttpLoginChecks &Checks, TLoginThrottle &Throttle, TWorkers &Workers);

  // A Content-Length that is not one decimal number, two of them, a
  // Transfer-Encoding beside it, or credentials in the query string (they would end
  // up in logs): 400. A Transfer-Encoding other than "chunked": 501. Decided from
  // the head, before anything else. 0: none of these.
  static int FramingRefusal(const httplib::Request &Req);
  // Decides method, size and login from the request's head alone; false when Res
  // holds the refusal. A login that passes leaves its credentials on the connection.
  bool Admit(const httplib::Request &Req, httplib::Response &Res);
  // The login check of CurrentConnection's address around Check: the remote-access
  // check, the address's turn in the back-off, then Check; true from Check counts
  // as a login, false as a failed one (raises the refusal).
  void CheckInTurn(const std::function<bool()> &Check);
  // The answer of a refusal raised while the request was served.
  void FillRefusal(httplib::Response &Res, const ECoreHttpException &E) const;

private:
  void AdmitOrRaise(const httplib::Request &Req);
  void CheckLogin(const httplib::Request &Req, THttpMethod Method);
  bool CheckCredentials(const httplib::Request &Req, THttpMethod Method, std::string &User,
                        std::string &Password) const;
  [[noreturn]] void RefuseLogin(const std::string &Address);

  const TServerLimits &FLimits;
  const TAdmissionRules FRules;
  THttpLoginChecks &FChecks;
  TLoginThrottle &FThrottle;
  TWorkers &FWorkers;
  TReportGate FFailureReports;
};

// Whether the request announces a body (chunked, or a Content-Length above 0).
bool HasBody(const httplib::Request &Req);
// A refused request leaves its body unread: the answer closes the connection.
void CloseAfterAnswer(httplib::Response &Res);
// After a refusal: a small body is read and dropped, so that the connection
// can serve the next request; a large one is left unread and the connection ends.
void SkipBody(const httplib::Request &Req, const httplib::ContentReader *Reader,
              httplib::Response &Res);
