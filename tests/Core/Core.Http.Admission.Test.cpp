// What the listener decides from a request's head alone, and which connection a full
// server ends to make room.

#include "Core.Http.Admission.h"

#include "Common.Types.h"
#include "Core.Http.Connection.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

httplib::Request RequestWith(const std::vector<std::pair<std::string, std::string>> &Headers,
                             const std::vector<std::string> &Params = {}) {
  httplib::Request Req;
  for (const auto &[Name, Value] : Headers)
    Req.headers.emplace(Name, Value);
  for (const std::string &Name : Params)
    Req.params.emplace(Name, "x");
  return Req;
}

// One end of a socket pair served as a connection; the other end is the client's.
struct TPairedConnection {
  TUniqueFd Server, Client;
  std::unique_ptr<TConnection> Connection;

  TPairedConnection(const TServerLimits &Limits, TLoginThrottle &Throttle, bool Trusted) {
    int Fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Fds), 0);
    Server = TUniqueFd(Fds[0]);
    Client = TUniqueFd(Fds[1]);
    Connection = std::make_unique<TConnection>(Server.Get(), Limits, Throttle);
    Connection->Trusted = Trusted;
  }
};

} // namespace

TEST(HttpAdmission, BasicCredentialsAreDecodedOrRefused) {
  struct {
    std::string Encoded;
    bool Valid;
    std::string User, Password;
  } Cases[] = {
      {"a292ZWw6cHc=", true, "kovel", "pw"}, // kovel:pw
      {"a292ZWw6", true, "kovel", ""},       // kovel:
      {"a292ZWw=", true, "kovel", ""},       // kovel, no colon
      {"OnA6cQ==", true, "", "p:q"},         // :p:q, the password keeps its colon
      {"a292ZWw6cHc", false, "", ""},        // not a multiple of four
      {"", false, "", ""},                   //
      {"a2!ZWw6cHc=", false, "", ""},        // not base64
  };
  for (const auto &C : Cases) {
    std::string User, Password;
    EXPECT_EQ(DecodeBasicCredentials(C.Encoded, User, Password), C.Valid) << C.Encoded;
    if (!C.Valid)
      continue;
    EXPECT_EQ(User, C.User) << C.Encoded;
    EXPECT_EQ(Password, C.Password) << C.Encoded;
  }
}

TEST(HttpAdmission, FramingIsDecidedFromTheHead) {
  struct {
    std::vector<std::pair<std::string, std::string>> Headers;
    std::vector<std::string> Params;
    int Status;
  } Cases[] = {
      {{}, {}, 0},
      {{{"Content-Length", "12"}}, {}, 0},
      {{{"Transfer-Encoding", "chunked"}}, {}, 0},
      {{{"Content-Length", "12"}, {"Content-Length", "12"}}, {}, 400},
      {{{"Content-Length", "+12"}}, {}, 400},
      {{{"Content-Length", "1 2"}}, {}, 400},
      {{{"Content-Length", "1234567890123456789"}}, {}, 400},
      {{{"Content-Length", "12"}, {"Transfer-Encoding", "chunked"}}, {}, 400},
      {{{"Transfer-Encoding", "gzip"}}, {}, 501},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, {}, 501},
      {{}, {"user"}, 400},
      {{}, {"pass"}, 400},
      {{}, {"other"}, 0},
  };
  for (const auto &C : Cases) {
    std::string Text;
    for (const auto &[Name, Value] : C.Headers)
      Text += Name + ": " + Value + "; ";
    for (const std::string &Name : C.Params)
      Text += "?" + Name;
    EXPECT_EQ(THttpAdmission::FramingRefusal(RequestWith(C.Headers, C.Params)), C.Status) << Text;
  }
}

// Two connections at most, one of them kept for trusted addresses.
TEST(HttpAdmission, AFullServerEndsAnUntrustedConnectionFirstAndNeverOneBeingServed) {
  TServerLimits Limits;
  TLoginThrottle Throttle(Limits);
  TConnectionRegistry Registry(2, 1);
  TPairedConnection A(Limits, Throttle, false), B(Limits, Throttle, false);
  TPairedConnection C(Limits, Throttle, true), D(Limits, Throttle, true);
  TPairedConnection E(Limits, Throttle, true), F(Limits, Throttle, false);

  EXPECT_TRUE(Registry.Add(*A.Connection));
  // A second untrusted one takes the place of the first.
  EXPECT_TRUE(Registry.Add(*B.Connection));
  EXPECT_TRUE(A.Connection->Evicted);
  EXPECT_TRUE(Registry.Add(*C.Connection));
  EXPECT_FALSE(B.Connection->Evicted);
  // Full: a trusted newcomer ends the untrusted one, not the trusted one.
  EXPECT_TRUE(Registry.Add(*D.Connection));
  EXPECT_TRUE(B.Connection->Evicted);
  EXPECT_FALSE(C.Connection->Evicted);
  // A connection whose request is being served stays.
  C.Connection->SetPhase(TConnection::phServing);
  EXPECT_TRUE(Registry.Add(*E.Connection));
  EXPECT_TRUE(D.Connection->Evicted);
  EXPECT_FALSE(C.Connection->Evicted);
  // An untrusted newcomer may end untrusted connections only: it ends itself.
  EXPECT_FALSE(Registry.Add(*F.Connection));
  EXPECT_FALSE(C.Connection->Evicted);
  EXPECT_FALSE(E.Connection->Evicted);
  // An evicted connection's socket is shut down: its client reads the end.
  char Byte;
  EXPECT_EQ(::recv(A.Client.Get(), &Byte, 1, 0), 0);
  Registry.Remove(*C.Connection);
  Registry.Remove(*E.Connection);
}
