/*
 * Decides which connections may stay and which requests are served. TConnectionRegistry lists the
 * live connections under one mutex and makes room by ending the lowest-ranked one that is not
 * serving. Admit checks a request's scheme, method, size and login in that order and turns a
 * raised ECoreHttpException into the refusal. A login goes through CheckInTurn, where a granted
 * turn is settled by exactly one of Release, Failed or Succeeded. The login code and
 * CloseAfterAnswer reach their connection through CurrentConnection, so they must run on that
 * connection's thread.
 */
#include "Core.Http.Admission.h"

#include "Common.Types.h"
#include "Core.Http.Connection.h"
#include "Core.Http.Workers.h"

#include <httplib.h>

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>

// Base64 of "user:password" (RFC 7617); false when the text is not base64.
bool DecodeBasicCredentials(const std::string &Encoded, std::string &User, std::string &Password) {
  // Four characters of base64 stand for three bytes: "dTpw" decodes to "u:p".
  if (Encoded.empty() || Encoded.size() % 4 != 0)
    return false;
  std::string Decoded(Encoded.size() / 4 * 3, '\0');
  int Length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(Decoded.data()),
                               reinterpret_cast<const unsigned char *>(Encoded.data()),
                               static_cast<int>(Encoded.size()));
  if (Length < 0)
    return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t Padding = Encoded.size() - Encoded.find_last_not_of('=') - 1;
  // For text of '=' alone find_last_not_of returns npos and the unsigned arithmetic wraps to the
  // text's size, so "====" gives 4 and is refused here.
  if (Padding > 2)
    return false;
  // "dTo=" decodes to a Length of 3 with one '=', which leaves the two bytes "u:", user "u" with
  // an empty password.
  Decoded.resize(size_t(Length) - Padding);
  // The first colon splits, so a password may contain colons. Text without one is taken as a user
  // name with an empty password.
  size_t Colon = Decoded.find(':');
  User = Decoded.substr(0, Colon);
  Password = Colon == std::string::npos ? std::string() : Decoded.substr(Colon + 1);
  return true;
}

// --- Connections -------------------------------------------------------------

TAddressSlot::TAddressSlot(TAddressCounter &Counter, std::string Address)
    : FCounter(Counter), FAddress(std::move(Address)), FHeld(FCounter.TryAdd(FAddress)) {}

// A slot that was refused never raised the count, so giving it back would release another
// connection's place.
TAddressSlot::~TAddressSlot() {
  if (FHeld)
    FCounter.Remove(FAddress);
}

// At least one untrusted connection fits, whatever Trusted is: Max 10 and Trusted 4 leave 6, Max 4
// and Trusted 4 leave 1.
TConnectionRegistry::TConnectionRegistry(int Max, int Trusted)
    : FMax(size_t(Max)), FUntrustedMax(size_t(std::max(1, Max - Trusted))) {}

bool TConnectionRegistry::Add(TConnection &Connection) {
  std::lock_guard<std::mutex> Guard(FMutex);
  FLive.push_back(&Connection);
  // RemoveLocked subtracts by the same flag, so Trusted must not change while the connection is
  // listed.
  FUntrusted += !Connection.Trusted;
  const bool Full = FLive.size() > FMax;
  if (!Full && (Connection.Trusted || FUntrusted <= FUntrustedMax))
    return true;
  // An untrusted newcomer only ever displaces another untrusted connection.
  const bool UntrustedOnly = !Connection.Trusted;
  TConnection *Victim = nullptr;
  for (TConnection *Other : FLive) {
    // The newcomer is already in the list and must not pick itself. A connection that is serving
    // is spared, since ending it would cut off its answer.
    if (Other == &Connection || Other->Phase() == TConnection::phServing ||
        (UntrustedOnly && Other->Trusted))
      continue;
    if (!Victim || Rank(*Other) < Rank(*Victim))
      Victim = Other;
  }
  if (!Victim) {
    // The newcomer is taken out again, so a caller that gets false has nothing to remove.
    RemoveLocked(Connection);
    return false;
  }
  // Counted as gone at once: its thread may take a moment to end.
  RemoveLocked(*Victim);
  // Still under FMutex: a victim that is ending by itself blocks in Remove until this call is
  // done. A connection must therefore be removed from the registry before it is destroyed.
  Victim->Evict();
  return true;
}

void TConnectionRegistry::Remove(TConnection &Connection) {
  std::lock_guard<std::mutex> Guard(FMutex);
  RemoveLocked(Connection);
}

void TConnectionRegistry::EvictAll() {
  std::lock_guard<std::mutex> Guard(FMutex);
  // The entries stay listed; each connection leaves through its own Remove.
  for (TConnection *Connection : FLive)
    Connection->Evict();
}

void TConnectionRegistry::RemoveLocked(TConnection &Connection) {
  auto Found = std::find(FLive.begin(), FLive.end(), &Connection);
  // Normal for an evicted connection, which Add has already taken out. Subtracting a second time
  // would make the unsigned FUntrusted wrap around.
  if (Found == FLive.end())
    return;
  FLive.erase(Found);
  FUntrusted -= !Connection.Trusted;
}

std::tuple<int, int, std::chrono::steady_clock::rep>
TConnectionRegistry::Rank(const TConnection &Connection) {
  // Tuples compare from left to right, so an untrusted idle connection (0, 1, ...) goes before a
  // trusted receiving one (1, 0, ...), however old either is.
  return {Connection.Trusted ? 1 : 0, Connection.Phase() == TConnection::phReceiving ? 0 : 1,
          Connection.Since()};
}

// --- Requests ----------------------------------------------------------------

namespace {

// The exception's message changes its role with the status: the target for 302, the realm for 401,
// the body for 403 and 404. For other statuses it is not sent.
void FillStandardRefusal(httplib::Response &Res, const ECoreHttpException &E) {
  Res.status = E.StatusCode();
  switch (E.StatusCode()) {
  case 302:
    Res.set_header("Location", E.what());
    Res.set_content("", HtmlContentType);
    break;
  case 401:
    Res.set_header("WWW-Authenticate", Format("Basic realm=\"%s\"", E.what()));
    Res.set_content(HttpStatusPage(401), HtmlContentType);
    break;
  case 403:
  case 404:
    Res.set_content(E.what(), HtmlContentType);
    break;
  default:
    Res.set_content(HttpStatusPage(E.StatusCode()), HtmlContentType);
  }
}

// The scheme of an Authorization header other than Basic.
constexpr const char *UnsupportedScheme = "Unsupported authorization scheme.";

// One decimal number without sign or spaces, small enough for 64 bits.
bool IsDecimalLength(const std::string &Value) {
  // Eighteen digits stay below 10^18, and a signed 64-bit number reaches about 9.2 * 10^18, so
  // converting the value later cannot overflow.
  return !Value.empty() && Value.size() <= 18 &&
         std::all_of(Value.begin(), Value.end(), [](char C) { return C >= '0' && C <= '9'; });
}

[[noreturn]] void Raise(int StatusCode, const std::string &Message) {
  throw ECoreHttpException(StatusCode, Message);
}

} // namespace

bool HasBody(const httplib::Request &Req) {
  return Req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos ||
         Req.get_header_value<uint64_t>("Content-Length") > 0;
}

void CloseAfterAnswer(httplib::Response &Res) {
  // The header tells the client, while the flag makes TConnection::Close drain what the client is
  // still sending.
  CurrentConnection->CloseAfter = true;
  Res.set_header("Connection", "close");
}

void SkipBody(const httplib::Request &Req, const httplib::ContentReader *Reader,
              httplib::Response &Res) {
  if (!HasBody(Req))
    return;
  bool Small = Req.get_header_value<uint64_t>("Content-Length") <= LingerBytes;
  // Only a body read to its end lets the connection go on; bytes left behind would be parsed as
  // the start of the next request.
  if (Reader && Small && (*Reader)([](const char *, size_t) { return true; }))
    return;
  CloseAfterAnswer(Res);
}

THttpAdmission::THttpAdmission(const TServerLimits &Limits, const TAdmissionRules &Rules,
                               THttpLoginChecks &Checks, TLoginThrottle &Throttle,
                               TWorkers &Workers)
    : FLimits(Limits), FRules(Rules), FChecks(Checks), FThrottle(Throttle), FWorkers(Workers) {}

// Both sides must agree on where a body ends, or part of it would be taken for the next request.
// Hence one length or one encoding, never both.
int THttpAdmission::FramingRefusal(const httplib::Request &Req) {
  const size_t Lengths = Req.get_header_value_count("Content-Length");
  const size_t Encodings = Req.get_header_value_count("Transfer-Encoding");
  if (Lengths > 1 || (Lengths == 1 && !IsDecimalLength(Req.get_header_value("Content-Length"))))
    return 400;
  if (Encodings > 0 && Lengths > 0)
    return 400;
  // The comparison is exact: "gzip, chunked" gets 501 as well.
  if (Encodings > 1 || (Encodings == 1 && Req.get_header_value("Transfer-Encoding") != "chunked"))
    return 501;
  if (Req.has_param("user") || Req.has_param("pass"))
    return 400;
  return 0;
}

void THttpAdmission::FillRefusal(httplib::Response &Res, const ECoreHttpException &E) const {
  FillStandardRefusal(Res, E);
  const TLoginAnswer &Login = FRules.LoginAnswer;
  // Matching the realm limits the configured body to the login's own 401; a 401 raised with
  // another message keeps the status page.
  if (E.StatusCode() == 401 && !Login.Body.empty() && E.what() == Login.Realm)
    Res.set_content(Login.Body, Login.ContentType);
}

bool THttpAdmission::Admit(const httplib::Request &Req, httplib::Response &Res) {
  try {
    AdmitOrRaise(Req);
    return true;
  } catch (const ECoreHttpException &E) {
    // Told apart by its text, because FillRefusal would send this message as the realm.
    if (E.what() == std::string(UnsupportedScheme)) {
      Res.status = 401;
      Res.set_header("WWW-Authenticate",
                     Format("Basic realm=\"%s\"", FRules.LoginAnswer.Realm.c_str()));
      Res.set_content(UnsupportedScheme, HtmlContentType);
    } else {
      FillRefusal(Res, E);
    }
  } catch (const std::exception &E) {
    Res.status = 500;
    Res.set_content(E.what(), HtmlContentType);
  }
  return false;
}

void THttpAdmission::AdmitOrRaise(const httplib::Request &Req) {
  std::string Authorization = Req.get_header_value("Authorization");
  // Without a space the whole header is the scheme. A bare "Basic" thus passes here and fails in
  // CheckCredentials for lack of credentials.
  std::string Scheme = Authorization.substr(0, Authorization.find(' '));
  if (Req.has_header("Authorization") && strcasecmp(Scheme.c_str(), "Basic") != 0)
    Raise(401, UnsupportedScheme);

  THttpMethod Method;
  if (Req.method == "GET" && (FRules.Methods & hmGet))
    Method = hmGet;
  else if (Req.method == "POST" && (FRules.Methods & hmPost))
    Method = hmPost;
  else
    Raise(405, "Method not allowed");
  // Decided from the head, before a hash is spent on the login.
  if (Req.get_header_value<uint64_t>("Content-Length") > FLimits.MaxBodySize)
    Raise(413, "Payload Too Large");
  if (FRules.LoginMethods != 0)
    CheckLogin(Req, Method);
}

void THttpAdmission::CheckLogin(const httplib::Request &Req, THttpMethod Method) {
  if (!Req.has_header("Authorization"))
    Raise(401, FRules.LoginAnswer.Realm);
  std::string User, Password;
  CheckInTurn([&] { return CheckCredentials(Req, Method, User, Password); });
  // Stored only once CheckInTurn has returned, so a refused login leaves no credentials on the
  // connection.
  CurrentConnection->User = User;
  CurrentConnection->Password = Password;
}

void THttpAdmission::CheckInTurn(const std::function<bool()> &Check) {
  TConnection &Connection = *CurrentConnection;
  const std::string Address = Connection.RemoteAddress();
  FChecks.CheckRemoteAccess(Address);

  const auto Waiting = TConnection::TClock::now();
  bool Turn;
  {
    // Waiting for its turn, the connection holds no worker and may be evicted.
    TParkedWorker Parked(FWorkers);
    Turn = FThrottle.WaitTurn(Address, Connection.Evicted);
  }
  if (!Turn)
    Raise(403, "Forbidden");
  // The time spent queueing does not count against the request: after a wait of 5 seconds the
  // deadline moves 5 seconds on.
  Connection.ExtendDeadline(TConnection::TClock::now() - Waiting);
  // The turn is given back on a failure of the check itself.
  bool Passed;
  try {
    Passed = Check();
  } catch (...) {
    FThrottle.Release(Address);
    throw;
  }
  // Outside the try block on purpose: RefuseLogin throws after Failed has settled the turn, and
  // the handler above would release it again.
  if (!Passed)
    RefuseLogin(Address);
  FThrottle.Succeeded(Address);
}

bool THttpAdmission::CheckCredentials(const httplib::Request &Req, THttpMethod Method,
                                      std::string &User, std::string &Password) const {
  std::string Authorization = Req.get_header_value("Authorization");
  // Skips one or more spaces after the scheme. When nothing follows, Start is npos and the empty
  // text fails to decode.
  size_t Start = Authorization.find_first_not_of(' ', Authorization.find(' '));
  std::string Encoded = Start == std::string::npos ? "" : Authorization.substr(Start);
  // Text that does not decode skips the password check but still counts as a failed login.
  return DecodeBasicCredentials(Encoded, User, Password) &&
         (Method == hmGet ? FChecks.CheckGetLogin(User, Password)
                          : FChecks.CheckPostLogin(User, Password));
}

void THttpAdmission::RefuseLogin(const std::string &Address) {
  FThrottle.Failed(Address);
  int Held = 0;
  // Failures between two reports are held back and counted: with 4 held, this report says 5.
  if (FFailureReports.Pass(Address, FLimits.LoginLogInterval, Held))
    FChecks.ReportLoginFailures(Address, Held + 1);
  if (FRules.LoginAnswer.RefusedStatus == 401)
    Raise(401, FRules.LoginAnswer.Realm);
  Raise(403, "Forbidden");
}
