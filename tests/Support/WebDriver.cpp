/*
 * Drives a headless browser by sending JSON over HTTP to a chromedriver child process. The
 * constructor starts the driver, polls it until it is ready and opens one session, whose id
 * SessionCommand puts into the path of the page commands. Those commands end in Request, which
 * turns transport failures and WebDriver errors into exceptions, so callers only see the answer's
 * value. The destructor undoes this in order: session, driver process, profile folder.
 */
#include "WebDriver.h"

#include "TestSupport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

using nlohmann::json;

namespace {

// The W3C WebDriver standard fixes this key for element references; Find reads the element id
// under it.
const char *const ElementKey = "element-6066-11e4-a52e-4f735466cecf";

std::string FindProgram(const std::string &Name) {
  const char *Path = std::getenv("PATH");
  // The fixed folders come after PATH, so a program found through PATH wins.
  std::string Dirs = std::string(Path ? Path : "") + ":/usr/bin:/usr/lib/chromium";
  size_t Start = 0;
  while (Start <= Dirs.size()) {
    // After the last colon find returns npos, which min cuts to the size; Start then becomes size
    // + 1 and the loop ends.
    const size_t End = std::min(Dirs.find(':', Start), Dirs.size());
    const std::string Candidate = Dirs.substr(Start, End - Start) + "/" + Name;
    // An empty PATH entry is skipped, as it would otherwise look for the program in the root
    // folder.
    if (End > Start && ::access(Candidate.c_str(), X_OK) == 0)
      return Candidate;
    Start = End + 1;
  }
  return {};
}

size_t Collect(char *Data, size_t Size, size_t Count, void *Out) {
  static_cast<std::string *>(Out)->append(Data, Size * Count);
  // libcurl takes any other count as a write error and aborts the transfer.
  return Size * Count;
}

// One request to chromedriver; the "value" of its answer.
json Request(int Port, const std::string &Method, const std::string &Path, const json &Body) {
  CURL *Curl = curl_easy_init();
  if (!Curl)
    throw std::runtime_error("curl_easy_init failed");
  const std::string Url = "http://127.0.0.1:" + std::to_string(Port) + Path;
  const std::string Text = Body.is_null() ? "" : Body.dump();
  std::string Answer;
  curl_slist *Headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(Curl, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(Curl, CURLOPT_CUSTOMREQUEST, Method.c_str());
  curl_easy_setopt(Curl, CURLOPT_HTTPHEADER, Headers);
  // Keeps proxy settings from the environment away from these loopback requests.
  curl_easy_setopt(Curl, CURLOPT_NOPROXY, "*");
  // libcurl does not copy POSTFIELDS, so Text has to live until curl_easy_perform returns.
  if (Method == "POST")
    curl_easy_setopt(Curl, CURLOPT_POSTFIELDS, Text.c_str());
  curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(Curl, CURLOPT_WRITEDATA, &Answer);
  // A hang guard: a page load or a browser start takes a few seconds.
  curl_easy_setopt(Curl, CURLOPT_TIMEOUT, 120L);
  const CURLcode Code = curl_easy_perform(Curl);
  curl_slist_free_all(Headers);
  curl_easy_cleanup(Curl);
  if (Code != CURLE_OK)
    throw std::runtime_error(Method + " " + Path + ": " + curl_easy_strerror(Code));
  // With exceptions switched off, bad JSON gives a discarded value, so the error below can quote
  // the raw answer.
  json Parsed = json::parse(Answer, nullptr, false);
  if (Parsed.is_discarded() || !Parsed.contains("value"))
    throw std::runtime_error(Method + " " + Path + ": not a WebDriver answer: " + Answer);
  // A failed command is recognised by the error member in its value; the HTTP status is not looked
  // at.
  if (Parsed["value"].is_object() && Parsed["value"].contains("error"))
    throw std::runtime_error(Method + " " + Path + ": " + Parsed["value"].dump());
  return Parsed["value"];
}

// Collects six bits per character and emits a byte whenever eight are there. For "iVBO" the digits
// are 34, 21, 1 and 14: after V there are 12 bits, which give 0x89 and leave 4; B makes 10 and
// gives 0x50; O makes 8 and gives 0x4E. Padding and line breaks are skipped, and fewer than eight
// bits left at the end are dropped.
std::string Base64Decoded(const std::string &Text) {
  std::string Out;
  int Bits = 0;
  unsigned Value = 0;
  for (char C : Text) {
    int Digit;
    if (C >= 'A' && C <= 'Z')
      Digit = C - 'A';
    else if (C >= 'a' && C <= 'z')
      Digit = C - 'a' + 26;
    else if (C >= '0' && C <= '9')
      Digit = C - '0' + 52;
    else if (C == '+')
      Digit = 62;
    else if (C == '/')
      Digit = 63;
    else
      continue;
    Value = (Value << 6) | unsigned(Digit);
    Bits += 6;
    if (Bits >= 8) {
      Bits -= 8;
      Out += char((Value >> Bits) & 0xFF);
    }
  }
  return Out;
}

json ChromeArguments(const std::string &ProfileDir, int Width, int Height) {
  json Arguments = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-default-apps", "--disable-extensions",
                    "--disable-domain-reliability", "--no-pings", "--no-default-browser-check",
                    "--hide-scrollbars", "--force-device-scale-factor=1",
                    // Nothing but loopback has a name or an address the browser may use.
                    "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1",
                    "--user-data-dir=" + ProfileDir,
                    "--window-size=" + std::to_string(Width) + "," + std::to_string(Height)};
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0)
    Arguments.push_back("--no-sandbox");
  return Arguments;
}

// Ends chromedriver and reaps it; a driver that ignores SIGTERM for 5 s is killed.
void EndDriver(pid_t Pid) {
  ::kill(Pid, SIGTERM);
  int Status = 0;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // waitpid gives 0 only while the child still runs; its pid (now reaped) or -1 ends the loop.
  while (::waitpid(Pid, &Status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > Deadline) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, &Status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

} // namespace

bool TWebDriver::Available() {
  return !FindProgram("chromedriver").empty() && !FindProgram("chromium").empty();
}

TWebDriver::TWebDriver(int Width, int Height) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char Template[] = "/tmp/vtr-chromium-XXXXXX";
  if (!::mkdtemp(Template))
    throw std::runtime_error("mkdtemp failed");
  FProfileDir = Template;
  FPort = FreeTcpPort();
  // The argument strings are built before fork, so the child only has to make system calls before
  // it becomes the driver.
  const std::string Driver = FindProgram("chromedriver");
  const std::string PortArg = "--port=" + std::to_string(FPort);
  const std::string LogArg = "--log-path=" + FProfileDir + "/chromedriver.log";
  FPid = ::fork();
  // The child's standard streams go to /dev/null, so the driver's messages end up only in its log
  // file. When execl fails, _exit leaves without running the exit handlers inherited from the test
  // process.
  if (FPid == 0) {
    const int Null = ::open("/dev/null", O_RDWR);
    ::dup2(Null, 0);
    ::dup2(Null, 1);
    ::dup2(Null, 2);
    ::execl(Driver.c_str(), Driver.c_str(), PortArg.c_str(), LogArg.c_str(),
            "--allowed-ips=127.0.0.1", static_cast<char *>(nullptr));
    ::_exit(127);
  }
  if (FPid < 0)
    throw std::runtime_error("fork failed");
  // Hang guard: chromedriver answers /status within a second or two.
  if (!WaitUntil(
          [this] {
            // Until the driver listens, Request throws because the connection fails; that counts
            // as not ready yet, and WaitUntil tries again.
            try {
              return Request(FPort, "GET", "/status", nullptr).value("ready", false);
            } catch (const std::exception &) {
              return false;
            }
          },
          std::chrono::seconds(30)))
    throw std::runtime_error("chromedriver did not start");
  // The loggingPrefs entry asks for browser messages of all levels, which BrowserLog fetches
  // later.
  const json Capabilities = {{"capabilities",
                              {{"alwaysMatch",
                                {{"browserName", "chrome"},
                                 {"goog:chromeOptions",
                                  {{"binary", FindProgram("chromium")},
                                   {"args", ChromeArguments(FProfileDir, Width, Height)}}},
                                 {"goog:loggingPrefs", {{"browser", "ALL"}}}}}}}};
  FSession = Request(FPort, "POST", "/session", Capabilities)["sessionId"].get<std::string>();
}

TWebDriver::~TWebDriver() {
  // The session is deleted while the driver can still answer, so that it closes the browser. An
  // exception must not leave a destructor, and the driver has to be ended even when this request
  // fails.
  try {
    if (!FSession.empty())
      Request(FPort, "DELETE", "/session/" + FSession, nullptr);
  } catch (const std::exception &) {
  }
  if (FPid > 0)
    EndDriver(FPid);
  // The error_code overload reports a failed removal without throwing.
  std::error_code Ignored;
  std::filesystem::remove_all(FProfileDir, Ignored);
}

json TWebDriver::Command(const std::string &Method, const std::string &Path, const json &Body) {
  return Request(FPort, Method, Path, Body);
}

json TWebDriver::SessionCommand(const std::string &Method, const std::string &Path,
                                const json &Body) {
  return Command(Method, "/session/" + FSession + Path, Body);
}

void TWebDriver::Open(const std::string &Url) {
  SessionCommand("POST", "/url", {{"url", Url}});
}

std::string TWebDriver::Url() {
  return SessionCommand("GET", "/url").get<std::string>();
}

std::string TWebDriver::Title() {
  return SessionCommand("GET", "/title").get<std::string>();
}

// When nothing matches, the driver answers with an error, which Request throws; the key is
// therefore present here.
std::string TWebDriver::Find(const std::string &Selector) {
  return SessionCommand("POST", "/element",
                        {{"using", "css selector"}, {"value", Selector}})[ElementKey]
      .get<std::string>();
}

// Unlike Find, no match is no error here: the driver returns an empty list and the count is 0.
size_t TWebDriver::Count(const std::string &Selector) {
  return SessionCommand("POST", "/elements", {{"using", "css selector"}, {"value", Selector}})
      .size();
}

// The element is looked up again on each call, so no reference is kept that a page reload could
// make stale.
std::string TWebDriver::Text(const std::string &Selector) {
  return SessionCommand("GET", "/element/" + Find(Selector) + "/text").get<std::string>();
}

std::string TWebDriver::Attribute(const std::string &Selector, const std::string &Name) {
  // A missing attribute comes back as JSON null, not as a string.
  const json Value = SessionCommand("GET", "/element/" + Find(Selector) + "/attribute/" + Name);
  return Value.is_string() ? Value.get<std::string>() : std::string();
}

// Sends key strokes, so the text is added to what the field already holds.
void TWebDriver::Type(const std::string &Selector, const std::string &Text) {
  SessionCommand("POST", "/element/" + Find(Selector) + "/value", {{"text", Text}});
}

void TWebDriver::Click(const std::string &Selector) {
  // The protocol wants a JSON object even without parameters; a null Body would be sent as empty
  // text.
  SessionCommand("POST", "/element/" + Find(Selector) + "/click", json::object());
}

// Mobile emulation goes with the width: 599 turns it on, 600 turns it off.
void TWebDriver::Resize(int Width, int Height) {
  SessionCommand("POST", "/window/rect", {{"width", Width}, {"height", Height}});
  // The viewport itself, whatever the window's frame takes.
  SessionCommand("POST", "/goog/cdp/execute",
                 {{"cmd", "Emulation.setDeviceMetricsOverride"},
                  {"params",
                   {{"width", Width},
                    {"height", Height},
                    {"deviceScaleFactor", 1},
                    {"mobile", Width < 600}}}});
}

// The emulation stays on for later commands; json::array makes features a list, here with one
// object.
void TWebDriver::ColorScheme(const std::string &Scheme) {
  SessionCommand(
      "POST", "/goog/cdp/execute",
      {{"cmd", "Emulation.setEmulatedMedia"},
       {"params",
        {{"features", json::array({{{"name", "prefers-color-scheme"}, {"value", Scheme}}})}}}});
}

// The script has to use return to hand back a value; without it the result is null.
json TWebDriver::Execute(const std::string &Script) {
  return SessionCommand("POST", "/execute/sync", {{"script", Script}, {"args", json::array()}});
}

std::string TWebDriver::Screenshot() {
  return Base64Decoded(SessionCommand("GET", "/screenshot").get<std::string>());
}

std::vector<std::pair<std::string, std::string>> TWebDriver::BrowserLog() {
  std::vector<std::pair<std::string, std::string>> Entries;
  // An entry without a level or message gives an empty string in its place.
  for (const json &Entry : SessionCommand("POST", "/se/log", {{"type", "browser"}}))
    Entries.emplace_back(Entry.value("level", ""), Entry.value("message", ""));
  return Entries;
}
