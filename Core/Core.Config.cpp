/*
 * Turns TOML text into a TAgentConfig, or throws EConfigError with a message naming the source.
 * LoadAgentConfig reads the file and hands its text to ParseAgentConfig, which parses it and lets
 * TConfigReader overwrite the fields of a fresh TAgentConfig. A setting absent from the text
 * therefore keeps the value it was constructed with. Rules that span two fields or limit a
 * string's content are checked last, on the merged result. Both functions return their result and
 * leave the global AgentConfig alone.
 */
#include "Core.Config.h"

#include "Common.Types.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <toml++/toml.h>

// PrepareFile in Core.DB.cpp takes DataDir from here when it is given none, so this must be filled
// before such a database is opened.
TAgentConfig AgentConfig;

namespace {

class TConfigReader {
public:
  // Both arguments are kept as references, so they must outlive the reader.
  TConfigReader(const toml::table &Root, const std::string &Source)
      : FRoot(Root), FSource(Source) {}

  // In the readers Value comes in holding the default and is left untouched when the key is
  // absent.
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
      // Compared in 64 bits before the cast to int: 4294967297 would otherwise wrap to 1 and pass
      // as a port.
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
      // The negated form also refuses nan, which TOML allows: nan fails both comparisons, so
      // testing for Number < Min or Number > Max would let it through.
      if (!(Number >= Min && Number <= Max))
        Fail(Section, Key, *Node, Format("a number of seconds from %g to %g", Min, Max));
      Value = Number;
    }
  }

  void StringList(const char *Section, const char *Key, std::vector<std::string> &Value) const {
    auto Node = Find(Section, Key);
    if (!Node)
      return;
    auto Array = Node->as_array();
    if (!Array)
      Fail(Section, Key, *Node, "a list of strings");
    // Collected apart, so Value changes only after the last element has passed. The list replaces
    // the default rather than adding to it, and [] empties it.
    std::vector<std::string> Result;
    for (const toml::node &Element : *Array) {
      if (!Element.is_string())
        Fail(Section, Key, Element, "a list of strings");
      Result.push_back(Element.value<std::string>().value());
    }
    Value = std::move(Result);
  }

private:
  const toml::node *Find(const char *Section, const char *Key) const {
    // as_table gives null for a missing section and also for a name that holds something other
    // than a table; either way the key counts as absent.
    auto Table = FRoot[Section].as_table();
    if (!Table)
      return nullptr;
    return Table->get(Key);
  }

  [[noreturn]] void Fail(const char *Section, const char *Key, const toml::node &Node,
                         const std::string &Expected) const {
    std::ostringstream Text;
    Text << FSource << ":" << Node.source().begin.line << ": [" << Section << "] " << Key
         << " must be " << Expected;
    throw EConfigError(Text.str());
  }

  const toml::table &FRoot;
  const std::string &FSource;
};

} // namespace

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

  TAgentConfig Config;
  TConfigReader Reader(Root, SourceName);
  int LocalOnly = 0;
  // The file holds an integer here: 0 is false, 1 or -1 is true, and a TOML boolean is refused as
  // not being a number.
  Reader.Integer("Parameters", "LocalOnly", LocalOnly, INT32_MIN, INT32_MAX);
  Config.LocalOnly = LocalOnly != 0;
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
  Reader.StringList("uptime", "targets", Config.UptimeTargets);
  Reader.String("speedtest", "url", Config.SpeedTestUrl);
  Reader.String("speedtest", "ca_file", Config.SpeedTestCaFile);
  Reader.String("mail", "host", Config.MailHost);
  Reader.Integer("mail", "port", Config.MailPort, 1, 65535);
  Reader.String("mail", "tls", Config.MailTls);
  Reader.String("mail", "user", Config.MailUser);
  Reader.String("mail", "password_file", Config.MailPasswordFile);
  Reader.String("mail", "sender", Config.MailSender);
  Reader.String("mail", "ca_file", Config.MailCaFile);
  if (Config.MailTls != "implicit" && Config.MailTls != "none")
    throw EConfigError(SourceName + ": [mail] tls must be \"implicit\" or \"none\"");
  // A certificate without a key makes this false != true and throws; both set or both empty
  // passes.
  if (Config.TlsCert.empty() != Config.TlsKey.empty())
    throw EConfigError(SourceName + ": [network] tls_cert and tls_key must be set together");
  if (Config.DataDir.empty())
    throw EConfigError(SourceName + ": [storage] data_dir must not be empty");
  return Config;
}

TAgentConfig LoadAgentConfig(const std::string &Path, bool Required) {
  struct stat Info;
  // Only a file that does not exist may be skipped. One that exists but cannot be opened goes on
  // to the error below, even when it is not Required.
  if (::stat(Path.c_str(), &Info) != 0 && errno == ENOENT && !Required)
    return TAgentConfig{};
  std::ifstream File(Path, std::ios::binary);
  if (!File)
    throw EConfigError("Cannot read configuration file " + Path + ": " + std::strerror(errno));
  std::ostringstream Text;
  Text << File.rdbuf();
  if (File.bad())
    throw EConfigError("Cannot read configuration file " + Path + ": " + std::strerror(errno));
  return ParseAgentConfig(Text.str(), Path);
}
