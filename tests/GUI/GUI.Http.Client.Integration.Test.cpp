/*
 * Runs the console's HTTP client against a real agent, over plain HTTP for login, errors and reuse
 * of the connection, and over HTTPS for certificate pinning. Errors reach the caller as
 * exceptions, which the tests turn into text to compare.
 */
#include "GUI.Http.Client.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Returns the message of a failed command, or "no error" on success. Exceptions not derived from
// EHttpException pass through and fail the test.
std::string ErrorOf(TGUIHttpClient &Client, TXMLCommand Command, const TCommandNames &Names = {},
                    const TCommandValues &Values = {}) {
  try {
    Client.Execute(Command, Names, Values);
    return "no error";
  } catch (const EHttpException &E) {
    return E.what();
  }
}

} // namespace

TEST(HttpClientWithAgent, LoginPasswordChangeAndCommandFailures) {
  TAgentProcess Agent;
  Agent.Start();
  TGUIHttpClient Client;
  Client.SetHost("127.0.0.1:" + std::to_string(Agent.Port()));

  Client.Execute(XmlSessionSetup, {}, {});
  EXPECT_EQ(Client.Reader().ReadString("version"), GetAppVersion());
  EXPECT_FALSE(Client.Reader().ReadString("nodename").empty());

  // A password outside ASCII travels as UTF-8 and logs in.
  const std::string Password = "p\xc3\xa4ss w\xc3\xb6rd";
  // Names and values pair up by position. The agent asks for the new password from here on, while
  // the client still has none, so the next command must fail.
  Client.Execute(XmlSetSettings, {"password", "speed", "uptime", "interval", "ping"},
                 {Password, false, true, 30, 10});
  EXPECT_EQ(ErrorOf(Client, XmlGetStatus), "Incorrect password");
  // Taken after the refusal, which closed the connection: the next command has to open exactly one
  // more, and the later ones, failed or not, reuse it.
  const int Before = Client.ConnectionCount();
  Client.SetPassword(Password);
  EXPECT_EQ(ErrorOf(Client, XmlGetStatus), "no error");
  EXPECT_EQ(Client.ConnectionCount(), Before + 1) << "403 closed the connection";

  EXPECT_EQ(ErrorOf(Client, XmlInvalidCommand), "Unimplemented command");
  EXPECT_EQ(ErrorOf(Client, XmlGetPeriodInfo, {"date-lo", "date-hi"},
                    {TCommandValue::Date(MakeDate(2024, 5, 1)),
                     TCommandValue::Date(MakeDate(2024, 5, 31) + MakeTime(23, 59, 59))}),
            "no error");
  EXPECT_EQ(Client.ConnectionCount(), Before + 1) << "a failed command keeps the connection";
  EXPECT_EQ(Agent.Stop(), 0);
}

TEST(HttpClientWithAgent, HttpsPinsTheFirstCertificateAndRefusesAnother) {
  TTempDir Dir("vtr-pin");
  MakeTestCertificate(Dir.File("first.pem"), Dir.File("first.key"));
  MakeTestCertificate(Dir.File("second.pem"), Dir.File("second.key"));
  std::string Expected;
  ASSERT_EQ(RunProgram({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                        Dir.File("first.pem")},
                       &Expected),
            0);
  // openssl prints a label, an equals sign and the fingerprint; the label and the line ending are
  // cut off.
  Expected = Expected.substr(Expected.find('=') + 1);
  Expected.erase(Expected.find_last_not_of("\r\n") + 1);

  TAgentOptions Options;
  Options.TlsCert = Dir.File("first.pem");
  Options.TlsKey = Dir.File("first.key");
  Options.DataDir = Dir.File("data");
  // Declared outside the block because the second agent must use the same port: the address stays
  // equal and just the certificate differs. Leaving the block ends the first agent, which frees
  // the port.
  int Port;
  std::string Pinned;
  {
    TAgentProcess Agent(Options);
    Agent.Start();
    Port = Agent.Port();
    TGUIHttpClient Client;
    Client.SetHost("https://127.0.0.1:" + std::to_string(Port));
    Client.Execute(XmlSessionSetup, {}, {});
    EXPECT_EQ(Client.Reader().ReadString("version"), GetAppVersion());
    Pinned = Client.Fingerprint();
    EXPECT_EQ(Pinned, Expected) << "the pin is the certificate's SHA-256 fingerprint";
    // Reading the flag clears it, so the second call returns false.
    EXPECT_TRUE(Client.TakeNewlyPinned());
    EXPECT_FALSE(Client.TakeNewlyPinned()) << "reported once";

    // A console that pinned it before connects as usual.
    TGUIHttpClient Again;
    Again.SetHost("https://127.0.0.1:" + std::to_string(Port));
    Again.SetFingerprint(Pinned);
    EXPECT_EQ(ErrorOf(Again, XmlGetStatus), "no error");
    EXPECT_FALSE(Again.TakeNewlyPinned());
    EXPECT_EQ(Agent.Stop(), 0);
  }
  // The same agent with another certificate: refused, with both fingerprints named.
  Options.TlsCert = Dir.File("second.pem");
  Options.TlsKey = Dir.File("second.key");
  Options.Port = Port;
  TAgentProcess Agent(Options);
  Agent.Start();
  TGUIHttpClient Client;
  Client.SetHost("https://127.0.0.1:" + std::to_string(Port));
  Client.SetFingerprint(Pinned);
  // Stays empty if nothing is thrown, and then the searches below fail.
  std::string Error;
  try {
    Client.Execute(XmlSessionSetup, {}, {});
  } catch (const ECertificateChanged &E) {
    Error = E.what();
  }
  EXPECT_NE(Error.find("The certificate of 127.0.0.1:" + std::to_string(Port) + " has changed"),
            std::string::npos)
      << Error;
  EXPECT_NE(Error.find(Pinned + " was pinned"), std::string::npos) << Error;
  EXPECT_EQ(Client.Fingerprint(), Pinned) << "the pin stays";
}
