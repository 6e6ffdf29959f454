/*
 * Checks the connect dialog and the UDP search that fills its host list. The search tests use real
 * datagrams on the loopback network: FindServers sends to a target address, responders on that
 * port answer with a name, and well-formed new names are appended to the list. A responder test
 * first picks a free port, then starts the responders on it, then builds the target from the same
 * port. The dialog takes its target from the global DiscoveryTarget, so the test that redirects it
 * has to put the old value back.
 */
#include "GUI.Connect.h"

#include "DiscoveryStandIn.h"
#include "GUI.FindServers.h"
#include "GUI.Frame.ModalCtl.Wide.h"
#include "GuiTestSupport.h"

#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

// The table holds both sides of each limit: port 65535 passes, while 0 and 65536 fail. A bare IPv6
// address such as fe80::1 contains colons itself, so a port can follow it only after brackets. Of
// the schemes tried, https passes and ftp does not, and a scheme without a host is refused.
TEST(ConnectDialog, HostCheck) {
  struct TCase {
    const char *Host;
    bool Valid;
  } Cases[] = {
      {"agent-1", true},
      {"agent-1:8080", true},
      {"agent-1:0", false},
      {"agent-1:65536", false},
      {"agent-1:65535", true},
      {"", false},
      {"under_score", false},
      {"10.0.0.7", true},
      {"10.0.0.7:9000", true},
      {"fe80::1", true},
      {"[fe80::1]:9000", true},
      {"[fe80::1]", true},
      {"::1", true},
      {"https://agent-1", true},
      {"https://[fe80::1]:8443", true},
      {"https://", false},
      {"ftp://agent-1", false},
      {"host:", false},
      {"a b", false},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(IsAcceptableHost(C.Host), C.Valid) << C.Host;
}

TEST(ConnectDialog, RefusedHostKeepsDialogOpenAndAcceptedHostIsKeptAsTyped) {
  TfmConnect Dialog;
  Dialog.show();
  Dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Dialog));
  TMessageBoxAnswerer Answerer;
  // No host has been typed yet. The refusal uses the "not valid" wording, because an editable
  // combo box passes RequireValue even when empty.
  Dialog.fmModalCtlWide->btnOK->click();
  ASSERT_TRUE(Answerer.WaitFor(1));
  EXPECT_EQ(Answerer.Seen()[0].Text, "Incorrect input: Not a valid host name or IP address");
  EXPECT_TRUE(Dialog.isVisible());
  EXPECT_EQ(Dialog.focusWidget(), Dialog.cmbHostName);

  Dialog.cmbHostName->setEditText("agent-1:8080");
  Dialog.fmModalCtlWide->btnOK->click();
  EXPECT_EQ(Dialog.result(), QDialog::Accepted);
  EXPECT_EQ(Dialog.cmbHostName->currentText(), "agent-1:8080");
  // Still one box in total, so the accepted click raised none.
  EXPECT_EQ(Answerer.Seen().size(), 1u);
}

TEST(ConnectDialog, ControlsTextsAndScreenshot) {
  TfmConnect Dialog;
  Dialog.cmbHostName->setEditText("agent-1");
  Dialog.lePassword->setText("secret");
  Dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));
  EXPECT_EQ(Dialog.windowTitle(), "Connect");
  EXPECT_EQ(Dialog.lbWelcome->text(), "You can connect to Vantor installed on another computer.");
  EXPECT_EQ(Dialog.lbHostName->text(), "Connect to computer");
  EXPECT_EQ(Dialog.lbPassword->text(), "Password");
  EXPECT_EQ(Dialog.gbLoginInfo->title(), "");
  EXPECT_EQ(Dialog.lePassword->echoMode(), QLineEdit::Password);
  // One bullet for each of the six characters of "secret".
  EXPECT_EQ(Dialog.lePassword->displayText(), QString(6, QChar(0x25CF)));
  EXPECT_EQ(Dialog.cmbHostName->maxVisibleItems(), 20);
  EXPECT_GE(Dialog.width(), 278 + 20);
  // Labels must show their whole text in the desktop font.
  for (QLabel *Label : {Dialog.lbHostName, Dialog.lbPassword})
    EXPECT_GE(Label->width(), Label->sizeHint().width()) << Label->text().toStdString();
  const QString Path = QStringLiteral(VTR_BINARY_DIR "/screenshots/connect-dialog.png");
  // Saving an image does not create missing directories, so they are made first.
  QDir().mkpath(QFileInfo(Path).path());
  EXPECT_TRUE(Dialog.grab().save(Path));
}

namespace {

// A stand-in agent discovery listener: answers "Vantor" with a fixed name. Several
// may share one port (SO_REUSEADDR), so that a loopback broadcast reaches all.
class TDiscoveryResponder {
public:
  // A failed bind is only recorded in FBound and the thread starts either way, so a caller learns
  // of it through Bound(). The thread starts last, when the socket and its timeout are ready.
  TDiscoveryResponder(uint16_t Port, std::string Name) : FName(std::move(Name)) {
    FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int On = 1;
    // Has to be set before bind, and on every socket sharing the port, or the second responder
    // could not bind.
    setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &On, sizeof(On));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_ANY);
    FBound = bind(FSocket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) == 0;
    // 20000 microseconds, or 20 ms: recvfrom returns at least that often, which lets Serve notice
    // FStop even when no datagram arrives.
    timeval Timeout{0, 20000};
    setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));
    FThread = std::thread([this] { Serve(); });
  }
  // The order matters: the thread uses the socket until it has been joined, so closing comes last.
  // The join waits about one receive timeout at most.
  ~TDiscoveryResponder() {
    FStop = true;
    FThread.join();
    close(FSocket);
  }
  bool Bound() const { return FBound; }
  // Binding to port 0 lets the system choose a free port, and getsockname reads back which one.
  // Closing the socket releases the number again so that a responder can bind it; nothing reserves
  // it in between.
  static uint16_t FreeUdpPort() {
    int S = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(S, reinterpret_cast<sockaddr *>(&Address), sizeof(Address));
    socklen_t Length = sizeof(Address);
    getsockname(S, reinterpret_cast<sockaddr *>(&Address), &Length);
    close(S);
    return ntohs(Address.sin_port);
  }

private:
  void Serve() {
    while (!FStop) {
      char Buffer[64];
      sockaddr_in From{};
      socklen_t Length = sizeof(From);
      ssize_t Size = recvfrom(FSocket, Buffer, sizeof(Buffer), 0,
                              reinterpret_cast<sockaddr *>(&From), &Length);
      // A timeout gives Size -1 and falls through to the next FStop check. The request must be
      // exactly these six bytes; a seventh, such as a terminating zero, would leave it unanswered.
      // The answer goes back to the sender's own address and port.
      if (Size == 6 && std::string(Buffer, 6) == "Vantor")
        sendto(FSocket, FName.data(), FName.size(), 0, reinterpret_cast<sockaddr *>(&From), Length);
    }
  }

  std::string FName;
  int FSocket = -1;
  bool FBound = false;
  // Written by the destructor's thread and read by the serving thread, hence atomic.
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

} // namespace

TEST(FindServers, LoopbackBroadcastFindsTwoAgentsAndAddsNoDuplicates) {
  const uint16_t Port = TDiscoveryResponder::FreeUdpPort();
  TDiscoveryResponder Alpha(Port, "ALPHA"), Beta(Port, "beta");
  ASSERT_TRUE(Alpha.Bound() && Beta.Bound());
  // 127.255.255.255 is the broadcast address of the loopback network: the datagram
  // never leaves this machine.
  const TDiscoveryTarget Target = ParseDiscoveryAddress("127.255.255.255:" + std::to_string(Port));
  // The responder says "beta", which differs from this entry only in letter case. It counts as the
  // same computer, and the spelling already listed stays.
  QStringList Items{"Beta"};
  const auto Started = std::chrono::steady_clock::now();
  FindServers(Items, Target, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - Started, 1s);
  EXPECT_EQ(Items, QStringList({"Beta", "ALPHA"}));
  // A second search over the filled list must add nothing.
  FindServers(Items, Target, 200ms);
  EXPECT_EQ(Items, QStringList({"Beta", "ALPHA"}));
}

TEST(FindServers, OnlyWellFormedAnswersAreListed) {
  // The name, and what no agent sends: nothing, too much, control characters, bytes
  // outside ASCII.
  TDiscoveryStandIn StandIn({"office-pc", "", std::string(256, 'a'), "esc\x1B[2J", "caf\xC3\xA9",
                             std::string("nul\0", 4), "lab pc 2"});
  QStringList Items;
  FindServers(Items, ParseDiscoveryAddress(StandIn.Address()), 300ms);
  // Two of the seven answers remain, in the order given; spaces inside a name are allowed. The
  // "nul" answer is built with an explicit length, since its zero byte would otherwise be cut off.
  EXPECT_EQ(Items, QStringList({"office-pc", "lab pc 2"}));
}

TEST(FindServers, DiscoveryAddressOption) {
  // Reads the global default, so it depends on other tests having restored it.
  EXPECT_EQ(DiscoveryTarget.Address, "255.255.255.255");
  EXPECT_EQ(DiscoveryTarget.Port, 8703);
  TDiscoveryTarget Target = ParseDiscoveryAddress("127.0.0.1:9000");
  EXPECT_EQ(Target.Address, "127.0.0.1");
  EXPECT_EQ(Target.Port, 9000);
  // Without a port in the text, the default port is used.
  EXPECT_EQ(ParseDiscoveryAddress("10.0.0.255").Port, 8703);
  for (const char *Bad : {"host", "127.0.0.1:0", "127.0.0.1:70000", "::1", "127.0.0.1:x"})
    EXPECT_THROW(ParseDiscoveryAddress(Bad), std::invalid_argument) << Bad;
}

TEST(FindServers, DropDownAddsFoundNamesAndKeepsTypedText) {
  const uint16_t Port = TDiscoveryResponder::FreeUdpPort();
  TDiscoveryResponder Alpha(Port, "alpha");
  const TDiscoveryTarget Saved = DiscoveryTarget;
  DiscoveryTarget = ParseDiscoveryAddress("127.0.0.1:" + std::to_string(Port));
  TfmConnect Dialog;
  Dialog.cmbHostName->setEditText("typed");
  Dialog.cmbHostNameDropDown();
  // The second opening finds "alpha" again, and the count of 1 below shows that it was not added
  // twice.
  Dialog.cmbHostNameDropDown();
  // Restored before the first ASSERT, which could leave the test early and pass the changed target
  // on to later tests.
  DiscoveryTarget = Saved;
  ASSERT_EQ(Dialog.cmbHostName->count(), 1);
  EXPECT_EQ(Dialog.cmbHostName->itemText(0), "alpha");
  // Qt selects the first item added to an empty combo box and so overwrites the edit text; the
  // typed text has to survive that.
  EXPECT_EQ(Dialog.cmbHostName->currentText(), "typed");
  // No wait cursor may be left behind once the search is over.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}
