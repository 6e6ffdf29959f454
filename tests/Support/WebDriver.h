#pragma once

// Debian's Chromium driven by chromedriver over the W3C WebDriver protocol, for tests
// of the agent's page in a real browser:
//
//   if (!TWebDriver::Available()) GTEST_SKIP();
//   TWebDriver Browser;                     // chromedriver on a free loopback port
//   Browser.Open("http://127.0.0.1:8704/");
//   Browser.Type("#password", "secret");  Browser.Click("#login");
//
// Chromium runs headless with a fresh profile, without background networking and
// with every host name but loopback unresolvable, so that it talks to nothing beyond
// the pages a test opens. --no-sandbox only when the test runs as root.

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

class TWebDriver {
public:
  // Both chromium and chromedriver are installed (PATH or /usr/bin).
  static bool Available();

  // Starts chromedriver and a browser session with a window of Width x Height.
  TWebDriver(int Width = 1280, int Height = 800);
  ~TWebDriver();
  TWebDriver(const TWebDriver &) = delete;
  TWebDriver &operator=(const TWebDriver &) = delete;

  void Open(const std::string &Url);
  std::string Url();
  std::string Title();
  // The first element that the CSS selector matches; throws when there is none.
  std::string Find(const std::string &Selector);
  // The number of elements that match.
  size_t Count(const std::string &Selector);
  std::string Text(const std::string &Selector);
  // Empty when the element has no such attribute.
  std::string Attribute(const std::string &Selector, const std::string &Name);
  void Type(const std::string &Selector, const std::string &Text);
  void Click(const std::string &Selector);
  void Resize(int Width, int Height);
  // prefers-color-scheme as the page sees it: "light" or "dark".
  void ColorScheme(const std::string &Scheme);
  // Runs Script (a function body) in the page and gives its return value.
  nlohmann::json Execute(const std::string &Script);
  // A PNG of the viewport.
  std::string Screenshot();
  // The browser's console and network messages since the last call (level, message).
  std::vector<std::pair<std::string, std::string>> BrowserLog();

private:
  nlohmann::json Command(const std::string &Method, const std::string &Path,
                         const nlohmann::json &Body = nullptr);
  nlohmann::json SessionCommand(const std::string &Method, const std::string &Path,
                                const nlohmann::json &Body = nullptr);

  std::string FProfileDir;
  int FPort = 0;
  pid_t FPid = -1;
  std::string FSession;
};
