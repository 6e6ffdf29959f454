/*
 * Turns the TOML text of the configuration file into a TAgentConfig, or throws an EConfigError
 * that describes the first mistake found. LoadAgentConfig reads the file and hands its text to
 * ParseAgentConfig. That refuses unknown sections and keys, lets a TConfigReader overwrite the
 * defaults of the keys present, and then checks formats and values that depend on each other.
 * Addresses and URLs are only parsed, by inet_pton and libcurl, with no network access.
 */
#include "Core.Config.h"

#include "Core.MailAddress.h"

#include "Common.Types.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

// Typed access to the parsed file. A read method leaves Value alone when the section or key is
// absent, which is how the defaults of TAgentConfig survive, and calls Fail on a wrong type or
// range. It holds references to the table and the source name, so both must outlive it.
class TConfigReader {
public:
  TConfigReader(const toml::table &Root, const std::string &Source)
      : FRoot(Root), FSource(Source) {}

  void String(const char *Section, const char *Key, std::string &Value) const {
    if (auto Node = Find(Section, Key)) {
      if (!Node->is_string())
        Fail(Section, Key, *Node, "a string");
      Value = Node->value<std::string>().value();
    }
  }

  void Integer(const char *Section, const char *Key, int &Value, int64_t Min, int64_t Max) const {
    if (auto Node = Find(Section, Key)) {
      if (!Node->is_integer())
        Fail(Section, Key, *Node, "a number");
      int64_t Number = Node->value<int64_t>().value();
      // Compared as 64-bit numbers before the cast: narrowed first, 4294967297 would become 1 and
      // pass as a port. Min and Max must themselves fit an int.
      if (Number < Min || Number > Max)
        Fail(Section, Key, *Node,
             "a number from " + std::to_string(Min) + " to " + std::to_string(Max));
      Value = static_cast<int>(Number);
    }
  }

  // Seconds as an integer or a floating-point number, from Min to Max.
  void Seconds(const char *Section, const char *Key, double &Value, double Min, double Max) const {
    if (auto Node = Find(Section, Key)) {
      if (!Node->is_integer() && !Node->is_floating_point())
        Fail(Section, Key, *Node, "a number of seconds");
      double Number = Node->value<double>().value();
      // Written as a negated range so that NaN, which TOML can spell as nan and which fails both
      // comparisons, is refused along with numbers out of range.
      if (!(Number >= Min && Number <= Max))
        Fail(Section, Key, *Node, Format("a number of seconds from %g to %g", Min, Max));
      Value = Number;
    }
  }

  // true/false, or a number (0 is false).
  void Flag(const char *Section, const char *Key, bool &Value) const {
    if (auto Node = Find(Section, Key)) {
      if (Node->is_boolean())
        Value = Node->value<bool>().value();
      else if (Node->is_integer())
        Value = Node->value<int64_t>().value() != 0;
      else
        Fail(Section, Key, *Node, "true, false, 1 or 0");
    }
  }

  // A list of strings or one text, joined with ", ".
  void StringOrList(const char *Section, const char *Key, std::string &Value) const {
    // A missing key also goes to String, which then leaves Value unchanged. Anything that is
    // neither text nor a list is refused by StringList.
    auto Node = Find(Section, Key);
    if (!Node || Node->is_string())
      return String(Section, Key, Value);
    std::vector<std::string> List;
    StringList(Section, Key, List);
    // The default goes before the join: ["a", "b"] becomes "a, b", and an empty list leaves an
    // empty text.
    Value.clear();
    for (const std::string &Item : List)
      Value += (Value.empty() ? "" : ", ") + Item;
  }

  void StringList(const char *Section, const char *Key, std::vector<std::string> &Value) const {
    auto Node = Find(Section, Key);
    if (!Node)
      return;
    auto Array = Node->as_array();
    if (!Array)
      Fail(Section, Key, *Node, "a list of strings");
    // Collected aside, so a bad element throws with Value still whole. A list in the file replaces
    // the default list instead of adding to it, and an empty one clears it.
    std::vector<std::string> Result;
    for (const toml::node &Element : *Array) {
      if (!Element.is_string())
        Fail(Section, Key, Element, "a list of strings");
      Result.push_back(Element.value<std::string>().value());
    }
    Value = std::move(Result);
  }

private:
  // Null when the section is missing, is not a table, or lacks the key; the read methods take each
  // of these as not set.
  const toml::node *Find(const char *Section, const char *Key) const {
    auto Table = FRoot[Section].as_table();
    if (!Table)
      return nullptr;
    return Table->get(Key);
  }

public:
  // Reports the line of Node, so an error inside a list can point at the element itself rather
  // than at the key.
  [[noreturn]] void Fail(const char *Section, const char *Key, const toml::node &Node,
                         const std::string &Expected) const {
    std::ostringstream Text;
    Text << FSource << ":" << Node.source().begin.line << ": [" << Section << "] " << Key
         << " must be " << Expected;
    throw EConfigError(Text.str());
  }

  // Lets the checks that run after reading tell a value from the file, which has a line to report,
  // from a default, for which this is null.
  const toml::node *Node(const char *Section, const char *Key) const { return Find(Section, Key); }

private:
  const toml::table &FRoot;
  const std::string &FSource;
};

// Every section and key the agent reads. Anything else is a typo or a key of another
// version: starting with the default in its place (public ping targets, say) would
// hide the mistake, so it stops the start.
// A summary nobody receives, or one to a recipient the dispatcher would refuse, is
// a mistake to be told at the start, not a mail dropped every week.
void CheckSummary(const std::string &SourceName, const TAgentConfig &Config) {
  if (Config.MailSummary.empty())
    return;
  if (Config.MailSummary != "daily" && Config.MailSummary != "weekly")
    throw EConfigError(SourceName + ": [mail] summary must be \"daily\" or \"weekly\"");
  if (Config.MailSummaryTo.empty())
    throw EConfigError(SourceName + ": [mail] summary is set but summary_to names no recipient");
  // CheckMailRecipients reports a refusal as std::invalid_argument. Rethrown as EConfigError, it
  // carries the file and key and has the same type as the other configuration errors.
  try {
    CheckMailRecipients(Config.MailSummaryTo);
  } catch (const std::invalid_argument &E) {
    throw EConfigError(SourceName + ": [mail] summary_to: " + E.what());
  }
}

// The names CheckKnownKeys accepts, by section. A key that ParseAgentConfig reads must be listed
// here too, or a file that uses it is refused before the reader runs. The sorted containers give
// Suggestion its candidates in a fixed order.
const std::map<std::string, std::set<std::string>> &KnownKeys() {
  static const std::map<std::string, std::set<std::string>> Keys = {
      {"Parameters", {"LocalOnly"}},
      {"storage", {"data_dir"}},
      {"network", {"port", "tls_cert", "tls_key"}},
      {"limits",
       {"request_timeout", "idle_timeout", "login_delay", "login_delay_max", "login_log_interval",
        "remote_refusal_log_interval", "connections_per_address", "connections", "login_rate"}},
      {"uptime", {"targets"}},
      {"speedtest", {"url", "ca_file"}},
      {"alerts", {"program_dir"}},
      {"mail",
       {"host", "port", "tls", "user", "password_file", "sender", "ca_file", "summary",
        "summary_to"}},
      {"metrics", {"listen", "password_file", "tls_cert", "tls_key"}},
      {"webhook", {"ca_file"}},
      {"web", {"listen", "tls_cert", "tls_key"}},
      {"path",
       {"enabled", "gateway4", "gateway6", "provider4", "provider6", "dns", "dns_domain",
        "resolv_conf"}},
  };
  return Keys;
}

// Edit distance, letter case ignored: how far a typo is from a known name.
size_t Distance(const std::string &A, const std::string &B) {
  // Levenshtein distance kept in a single row: before step I, Row[J] is the cost of turning the
  // first I - 1 letters of A into the first J of B. "prot" against "port" gives 2, for two
  // replaced letters.
  std::vector<size_t> Row(B.size() + 1);
  for (size_t J = 0; J <= B.size(); ++J)
    Row[J] = J;
  for (size_t I = 1; I <= A.size(); ++I) {
    // Holds the upper-left cell of the table, which the previous step of the inner loop has
    // already overwritten in Row when it is needed.
    size_t Diagonal = Row[0];
    Row[0] = I;
    for (size_t J = 1; J <= B.size(); ++J) {
      size_t Above = Row[J];
      bool Same = std::tolower(static_cast<unsigned char>(A[I - 1])) ==
                  std::tolower(static_cast<unsigned char>(B[J - 1]));
      // In order: drop a letter of A, insert one of B, or match or replace.
      Row[J] = std::min({Row[J] + 1, Row[J - 1] + 1, Diagonal + (Same ? 0 : 1)});
      Diagonal = Above;
    }
  }
  return Row[B.size()];
}

// The known name closest to Name, when it is close enough to be the one meant.
std::string Suggestion(const std::string &Name, const std::vector<std::string> &Known) {
  std::string Best;
  // One above the largest distance accepted, which is 2 for names of up to 8 letters and a third
  // of the length beyond that. For 12 letters, 4 is still accepted and 5 is not.
  size_t BestDistance = std::max<size_t>(2, Name.size() / 3) + 1;
  for (const std::string &Candidate : Known) {
    // "password" for "password_file": a known name that begins with the typed one.
    size_t D = Candidate.rfind(Name, 0) == 0 ? 1 : Distance(Name, Candidate);
    // Strictly closer, so the first of equal candidates wins: "tls" in [network] begins both
    // "tls_cert" and "tls_key", each counted as 1, and "tls_cert" is suggested.
    if (D < BestDistance) {
      Best = Candidate;
      BestDistance = D;
    }
  }
  return Best;
}

// Hint arrives already quoted or bracketed; an empty one drops the question.
std::string UnknownText(const std::string &Source, const toml::node &Node, const std::string &What,
                        const std::string &Hint) {
  std::ostringstream Text;
  Text << Source << ":" << Node.source().begin.line << ": unknown " << What;
  if (!Hint.empty())
    Text << "; did you mean " << Hint << "?";
  return Text.str();
}

// Throws at the first unknown name. Only names are checked, at two levels: the sections and the
// keys in them. The types of the values are left to TConfigReader.
void CheckKnownKeys(const toml::table &Root, const std::string &Source) {
  std::vector<std::string> Sections;
  for (const auto &[Name, Keys] : KnownKeys())
    Sections.push_back(Name);
  for (const auto &[Key, Node] : Root) {
    const std::string Name(Key.str());
    auto Known = KnownKeys().find(Name);
    // Two mistakes meet here: a table with an unknown name, and a value at the top level, even one
    // named like a section. mail = 1 is reported as key 'mail' outside a section, with [mail] as
    // the hint.
    if (Known == KnownKeys().end() || !Node.is_table()) {
      std::string Hint = Suggestion(Name, Sections);
      throw EConfigError(Node.is_table()
                             ? UnknownText(Source, Node, "section [" + Name + "]",
                                           Hint.empty() ? "" : "[" + Hint + "]")
                             : UnknownText(Source, Node, "key '" + Name + "' outside a section",
                                           Hint.empty() ? "" : "[" + Hint + "]"));
    }
    std::vector<std::string> Keys(Known->second.begin(), Known->second.end());
    for (const auto &[SubKey, SubNode] : *Node.as_table()) {
      const std::string SubName(SubKey.str());
      if (Known->second.count(SubName))
        continue;
      std::string Hint = Suggestion(SubName, Keys);
      throw EConfigError(UnknownText(Source, SubNode, "key '" + SubName + "' in [" + Name + "]",
                                     Hint.empty() ? "" : "'" + Hint + "'"));
    }
  }
}

// An http or https URL with a host: the speed test cannot use anything else.
void CheckSpeedTestUrl(const TConfigReader &Reader, const std::string &Url) {
  const toml::node *Node = Reader.Node("speedtest", "url");
  // Throws on both paths, so the code after each call can rely on that check having passed.
  auto Refuse = [&](const std::string &Why) {
    if (Node)
      Reader.Fail("speedtest", "url", *Node,
                  "an http:// or https:// URL with a host (" + Why + ")");
    throw EConfigError("[speedtest] url must be an http:// or https:// URL with a host (" + Why +
                       ")");
  };
  CURLU *Parsed = curl_url();
  if (!Parsed)
    throw std::bad_alloc();
  // Frees the handle on every way out, including the exceptions thrown by Refuse.
  struct TFree {
    CURLU *Handle;
    ~TFree() { curl_url_cleanup(Handle); }
  } Free{Parsed};
  // With no flags set, libcurl refuses a URL without a scheme instead of guessing one, so a bare
  // "speed.example.com" ends here.
  if (curl_url_set(Parsed, CURLUPART_URL, Url.c_str(), 0) != CURLUE_OK)
    Refuse("\"" + Url + "\" is not a URL");
  char *Scheme = nullptr, *Host = nullptr;
  curl_url_get(Parsed, CURLUPART_SCHEME, &Scheme, 0);
  curl_url_get(Parsed, CURLUPART_HOST, &Host, 0);
  // Copied and freed before the checks, because Refuse throws and curl's strings would leak.
  std::string SchemeText = Scheme ? Scheme : "", HostText = Host ? Host : "";
  curl_free(Scheme);
  curl_free(Host);
  if (SchemeText != "http" && SchemeText != "https")
    Refuse("scheme \"" + SchemeText + "\"");
  if (HostText.empty())
    Refuse("no host");
}

// Numeric addresses only: the monitor resolves no names, and a bad entry found only
// when monitoring is switched on from a console would fail that command.
void CheckUptimeTargets(const TConfigReader &Reader, const std::vector<std::string> &Targets) {
  // The built-in list is not empty, so an empty one was written in the file and Node can give its
  // line.
  const toml::node *Node = Reader.Node("uptime", "targets");
  if (Targets.empty() && Node)
    Reader.Fail("uptime", "targets", *Node, "a list of at least one address");
  for (size_t I = 0; I < Targets.size(); ++I) {
    // Large enough for either family. Only the verdict of inet_pton counts; the parsed bytes are
    // dropped.
    in6_addr Address;
    if (inet_pton(AF_INET, Targets[I].c_str(), &Address) == 1 ||
        inet_pton(AF_INET6, Targets[I].c_str(), &Address) == 1)
      continue;
    const toml::node *Element = Node && Node->as_array() ? Node->as_array()->get(I) : Node;
    std::string Expected = "numeric IPv4 or IPv6 addresses (\"" + Targets[I] + "\" is not one)";
    if (Element)
      Reader.Fail("uptime", "targets", *Element, Expected);
    throw EConfigError("[uptime] targets must be " + Expected);
  }
}

// A layer named by hand is a numeric address of its family, or empty; an IPv6 one may
// name its interface ("fe80::1%eth0").
void CheckPathAddress(const TConfigReader &Reader, const char *Key, const std::string &Text,
                      int Family) {
  in6_addr Address;
  // inet_pton takes no interface name, so "fe80::1%eth0" is tested as "fe80::1" and the part after
  // the % is not checked here. In an IPv4 address the % stays and gets it refused.
  const std::string Numeric = Family == AF_INET6 ? Text.substr(0, Text.find('%')) : Text;
  if (Text.empty() || inet_pton(Family, Numeric.c_str(), &Address) == 1)
    return;
  const std::string Expected = Format("a numeric IPv%d address or \"\" (\"%s\" is not one)",
                                      Family == AF_INET ? 4 : 6, Text.c_str());
  if (const toml::node *Node = Reader.Node("path", Key))
    Reader.Fail("path", Key, *Node, Expected);
  throw EConfigError(std::string("[path] ") + Key + " must be " + Expected);
}

// An empty Listen passes, because it means that the listener is off. The split parts are used only
// for the check, and Example is just the port shown in the message.
void CheckListen(const TConfigReader &Reader, const char *Section, const std::string &Listen,
                 const char *Example) {
  std::string Address;
  int Port = 0;
  if (Listen.empty() || SplitListenAddress(Listen, Address, Port))
    return;
  const std::string Expected = Format("a numeric address and port such as \"127.0.0.1:%s\" or "
                                      "\"[::1]:%s\" (\"%s\" is not one)",
                                      Example, Example, Listen.c_str());
  if (const toml::node *Node = Reader.Node(Section, "listen"))
    Reader.Fail(Section, "listen", *Node, Expected);
  throw EConfigError(Format("[%s] listen must be ", Section) + Expected);
}

// Needs [network] port to be in Config.Port already, since an absent listen means that port plus
// one.
void ReadWeb(const TConfigReader &Reader, const std::string &SourceName, TAgentConfig &Config) {
  // Presence counts here, not content: listen = "" stores a set but empty WebListen, meaning no
  // page, while an absent key leaves it unset, which gives 8704 beside port 8703. Port 65535 has
  // no next one, so there the key is required.
  if (Reader.Node("web", "listen")) {
    std::string Listen;
    Reader.String("web", "listen", Listen);
    CheckListen(Reader, "web", Listen, "8704");
    Config.WebListen = Listen;
  } else if (Config.Port == 65535) {
    throw EConfigError(SourceName + ": [web] listen must be set when [network] port is 65535 "
                                    "(the page's port is the next one)");
  }
  Reader.String("web", "tls_cert", Config.WebTlsCert);
  Reader.String("web", "tls_key", Config.WebTlsKey);
  // True when exactly one of the two is given; both or neither pass.
  if (Config.WebTlsCert.empty() != Config.WebTlsKey.empty())
    throw EConfigError(SourceName + ": [web] tls_cert and tls_key must be set together");
}

// One part of a domain name between dots, 1 to 63 characters long with no hyphen at either end.
// The unsigned char parameter matters: std::isalnum is undefined for the negative values that
// bytes above 127 can have as plain char.
bool IsLabel(const std::string &Label) {
  if (Label.empty() || Label.size() > 63 || Label.front() == '-' || Label.back() == '-')
    return false;
  return std::all_of(Label.begin(), Label.end(),
                     [](unsigned char C) { return std::isalnum(C) || C == '-'; });
}

// Labels of letters, digits and hyphens, and room left for the probe's own label
// ("vtr-" and 16 hex digits) within a name's 253 characters.
bool IsProbeDomain(const std::string &Domain) {
  // The probe's label takes 20 characters and its dot one more, so 200 here makes at most 221 of
  // the 253. A final dot needs its own test because getline yields no empty label after it; empty
  // labels elsewhere fail in IsLabel.
  if (Domain.empty() || Domain.size() > 200 || Domain.back() == '.')
    return false;
  std::istringstream Labels(Domain);
  std::string Label;
  while (std::getline(Labels, Label, '.'))
    if (!IsLabel(Label))
      return false;
  return true;
}

// A domain that is no host name would make every probe fail at the resolver, and a
// relative path would follow the agent's working folder.
void CheckDnsProbe(const TConfigReader &Reader, const TAgentConfig &Config) {
  // Checked whatever the dns flag says, so a bad domain stops the start even with the probe
  // switched off.
  if (!IsProbeDomain(Config.DnsDomain)) {
    const std::string Expected =
        "a domain name such as \"example.com\" (\"" + Config.DnsDomain + "\" is not one)";
    if (const toml::node *Node = Reader.Node("path", "dns_domain"))
      Reader.Fail("path", "dns_domain", *Node, Expected);
    throw EConfigError("[path] dns_domain must be " + Expected);
  }
  if (Config.ResolvConf.empty() || Config.ResolvConf.front() != '/') {
    if (const toml::node *Node = Reader.Node("path", "resolv_conf"))
      Reader.Fail("path", "resolv_conf", *Node, "an absolute path");
    throw EConfigError("[path] resolv_conf must be an absolute path");
  }
}

} // namespace

// Address and Port may already be overwritten when the result is false, so use them only after
// true. Address comes back without its brackets.
bool SplitListenAddress(const std::string &Text, std::string &Address, int &Port) {
  // The last colon is the one before the port, as an IPv6 address has colons of its own:
  // "[::1]:9703" splits into "[::1]" and "9703".
  const size_t Colon = Text.rfind(':');
  if (Colon == std::string::npos)
    return false;
  const std::string PortText = Text.substr(Colon + 1);
  // Five digits at most keep std::stoi from overflowing; 99999 gets past this test and fails the
  // range check at the end. Allowing digits only also shuts out the signs and leading spaces that
  // stoi would accept.
  if (PortText.empty() || PortText.size() > 5 ||
      PortText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  Port = std::stoi(PortText);
  Address = Text.substr(0, Colon);
  const bool Bracketed = Address.size() > 2 && Address.front() == '[' && Address.back() == ']';
  if (Bracketed)
    Address = Address.substr(1, Address.size() - 2);
  in6_addr Parsed;
  // The brackets choose the family, so a bare "::1:9703" is tried as IPv4 and refused.
  const bool Valid = Bracketed ? inet_pton(AF_INET6, Address.c_str(), &Parsed) == 1
                               : inet_pton(AF_INET, Address.c_str(), &Parsed) == 1;
  return Valid && Port >= 1 && Port <= 65535;
}

// The order matters: unknown names first, then the reads, with each check after the reads it
// depends on, so that it sees defaults and file values already merged. Config is returned only
// when all of them pass.
TAgentConfig ParseAgentConfig(const std::string &Text, const std::string &SourceName) {
  toml::table Root;
  try {
    Root = toml::parse(Text, SourceName);
  } catch (const toml::parse_error &E) {
    std::ostringstream Message;
    Message << SourceName << ":" << E.source().begin.line << ":" << E.source().begin.column << ": "
            << E.description();
    throw EConfigError(Message.str());
  }

  CheckKnownKeys(Root, SourceName);
  TAgentConfig Config;
  TConfigReader Reader(Root, SourceName);
  Reader.Flag("Parameters", "LocalOnly", Config.LocalOnly);
  Reader.String("storage", "data_dir", Config.DataDir);
  Reader.Integer("network", "port", Config.Port, 1, 65535);
  Reader.String("network", "tls_cert", Config.TlsCert);
  Reader.String("network", "tls_key", Config.TlsKey);
  Reader.Seconds("limits", "request_timeout", Config.RequestTimeout, 0.01, 3600);
  Reader.Seconds("limits", "idle_timeout", Config.IdleTimeout, 0.01, 86400);
  Reader.Seconds("limits", "login_delay", Config.LoginDelay, 0, 3600);
  Reader.Seconds("limits", "login_delay_max", Config.LoginDelayMax, 0, 86400);
  Reader.Seconds("limits", "login_log_interval", Config.LoginLogInterval, 0, 86400);
  Reader.Seconds("limits", "remote_refusal_log_interval", Config.RemoteRefusalLogInterval, 0,
                 86400 * 7);
  Reader.Integer("limits", "connections_per_address", Config.ConnectionsPerAddress, 1, 100000);
  Reader.Integer("limits", "connections", Config.Connections, 1, 100000);
  Reader.Integer("limits", "login_rate", Config.LoginRate, 1, 100000);
  Reader.StringList("uptime", "targets", Config.UptimeTargets);
  Reader.String("speedtest", "url", Config.SpeedTestUrl);
  Reader.String("speedtest", "ca_file", Config.SpeedTestCaFile);
  Reader.String("alerts", "program_dir", Config.AlertProgramDir);
  Reader.String("mail", "host", Config.MailHost);
  // 0 lies outside the accepted range and so marks a port that was not given. The choice waits
  // until MailTls has been read and checked: "starttls" without a port gives 587.
  int MailPort = 0;
  Reader.Integer("mail", "port", MailPort, 1, 65535);
  Reader.String("mail", "tls", Config.MailTls);
  Reader.String("mail", "user", Config.MailUser);
  Reader.String("mail", "password_file", Config.MailPasswordFile);
  Reader.String("mail", "sender", Config.MailSender);
  Reader.String("mail", "ca_file", Config.MailCaFile);
  Reader.String("mail", "summary", Config.MailSummary);
  Reader.StringOrList("mail", "summary_to", Config.MailSummaryTo);
  Reader.String("webhook", "ca_file", Config.WebhookCaFile);
  Reader.String("metrics", "listen", Config.MetricsListen);
  Reader.String("metrics", "password_file", Config.MetricsPasswordFile);
  Reader.String("metrics", "tls_cert", Config.MetricsTlsCert);
  Reader.String("metrics", "tls_key", Config.MetricsTlsKey);
  Reader.Flag("path", "dns", Config.Dns);
  Reader.String("path", "dns_domain", Config.DnsDomain);
  Reader.String("path", "resolv_conf", Config.ResolvConf);
  CheckListen(Reader, "metrics", Config.MetricsListen, "9703");
  ReadWeb(Reader, SourceName, Config);
  Reader.Flag("path", "enabled", Config.PathEnabled);
  Reader.String("path", "gateway4", Config.PathGateway4);
  Reader.String("path", "gateway6", Config.PathGateway6);
  Reader.String("path", "provider4", Config.PathProvider4);
  Reader.String("path", "provider6", Config.PathProvider6);
  CheckPathAddress(Reader, "gateway4", Config.PathGateway4, AF_INET);
  CheckPathAddress(Reader, "gateway6", Config.PathGateway6, AF_INET6);
  CheckPathAddress(Reader, "provider4", Config.PathProvider4, AF_INET);
  CheckPathAddress(Reader, "provider6", Config.PathProvider6, AF_INET6);
  CheckDnsProbe(Reader, Config);
  if (Config.MailTls != "implicit" && Config.MailTls != "starttls" && Config.MailTls != "none")
    throw EConfigError(SourceName + ": [mail] tls must be \"implicit\", \"starttls\" or \"none\"");
  // The usual port of each kind of relay connection, unless one is given.
  Config.MailPort = MailPort != 0 ? MailPort : Config.MailTls == "starttls" ? 587 : 465;
  if (Config.MailTls == "none" && !Config.MailPasswordFile.empty())
    throw EConfigError(SourceName + ": [mail] password_file is set but tls = \"none\" would send "
                                    "the password in the clear; use \"starttls\" or \"implicit\"");
  CheckSummary(SourceName, Config);
  if (Config.AlertProgramDir.empty() || Config.AlertProgramDir.front() != '/')
    throw EConfigError(SourceName + ": [alerts] program_dir must be an absolute path");
  if (Config.TlsCert.empty() != Config.TlsKey.empty())
    throw EConfigError(SourceName + ": [network] tls_cert and tls_key must be set together");
  if (Config.MetricsTlsCert.empty() != Config.MetricsTlsKey.empty())
    throw EConfigError(SourceName + ": [metrics] tls_cert and tls_key must be set together");
  if (Config.DataDir.empty())
    throw EConfigError(SourceName + ": [storage] data_dir must not be empty");
  // These two checks also run on the defaults when the file sets neither key, so a changed default
  // has to pass them as well.
  CheckUptimeTargets(Reader, Config.UptimeTargets);
  CheckSpeedTestUrl(Reader, Config.SpeedTestUrl);
  return Config;
}

// Only ENOENT with Required false gives the defaults. Another stat failure, such as a folder that
// may not be entered, falls through to the open below and is reported there.
TAgentConfig LoadAgentConfig(const std::string &Path, bool Required) {
  struct stat Info;
  if (::stat(Path.c_str(), &Info) != 0 && errno == ENOENT && !Required)
    return TAgentConfig{};
  // A folder opens like a file and reads as empty, which would mean every default.
  if (::stat(Path.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode))
    throw EConfigError("Cannot read configuration file " + Path + ": " + std::strerror(EISDIR));
  std::ifstream File(Path, std::ios::binary);
  if (!File)
    throw EConfigError("Cannot read configuration file " + Path + ": " + std::strerror(errno));
  std::ostringstream Text;
  // An empty file inserts nothing, which sets failbit on Text but leaves str() empty, and the
  // parse then yields the defaults.
  Text << File.rdbuf();
  if (File.bad())
    throw EConfigError("Cannot read configuration file " + Path + ": " + std::strerror(errno));
  return ParseAgentConfig(Text.str(), Path);
}
