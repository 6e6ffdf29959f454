/*
 * Feeds configuration text or file paths to the agent's loader and checks either the resulting
 * fields or the message of the EConfigError. ParseAgentConfig takes the text and the name that
 * messages quote as the file, while LoadAgentConfig takes a path and a flag that says whether the
 * file must exist. The web page cases carry the parsed result one step further, into
 * TWebServerOptions::FromConfig, because the page's port and certificate depend on other sections.
 * Tables of bad input pair a text with its expected message, and a failed row is recorded without
 * ending the loop. The tests share no state and can run in any order.
 */
#include "Core.Config.h"
#include "Core.Web.Server.h"

#include <gtest/gtest.h>

// The same absent path is loaded twice. Only the second argument differs: false accepts the
// absence and fills in defaults, true turns it into an error.
TEST(AgentConfig, MissingOptionalFileGivesDefaults) {
  TAgentConfig Config = LoadAgentConfig("/nonexistent/agent.toml", false);
  EXPECT_EQ(Config.Port, 8703);
  EXPECT_FALSE(Config.LocalOnly);
  EXPECT_EQ(Config.UptimeTargets.size(), 6u);
  EXPECT_THROW(LoadAgentConfig("/nonexistent/agent.toml", true), EConfigError);
}

TEST(AgentConfig, ReadsEveryKey) {
  // The ports differ from the defaults, 18703 against 8703 and 2465 against the relay ports 465
  // and 587, so a key that was ignored would show. The two ca_file keys hold different paths,
  // which catches a mix-up between [speedtest] and [mail]. Path, web and summary keys have tests
  // of their own below.
  TAgentConfig Config = ParseAgentConfig(R"(
[Parameters]
LocalOnly = 1
[storage]
data_dir = "/tmp/v"
[network]
port = 18703
[uptime]
targets = ["127.0.0.1", "::1"]
[speedtest]
url = "http://127.0.0.1:9000"
ca_file = "/tmp/ca.pem"
[alerts]
program_dir = "/opt/alerts"
[mail]
host = "127.0.0.1"
port = 2465
tls = "starttls"
user = "u"
password_file = "/tmp/pw"
sender = "S <s@x>"
ca_file = "/tmp/mca.pem"
[limits]
login_rate = 9
)",
                                         "test.toml");
  EXPECT_TRUE(Config.LocalOnly);
  EXPECT_EQ(Config.LoginRate, 9);
  EXPECT_EQ(Config.DataDir, "/tmp/v");
  EXPECT_EQ(Config.Port, 18703);
  EXPECT_EQ(Config.UptimeTargets, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(Config.SpeedTestUrl, "http://127.0.0.1:9000");
  EXPECT_EQ(Config.SpeedTestCaFile, "/tmp/ca.pem");
  EXPECT_EQ(Config.MailHost, "127.0.0.1");
  EXPECT_EQ(Config.MailPort, 2465);
  EXPECT_EQ(Config.AlertProgramDir, "/opt/alerts");
  EXPECT_EQ(Config.MailTls, "starttls");
  EXPECT_EQ(Config.MailUser, "u");
  EXPECT_EQ(Config.MailPasswordFile, "/tmp/pw");
  EXPECT_EQ(Config.MailSender, "S <s@x>");
  EXPECT_EQ(Config.MailCaFile, "/tmp/mca.pem");
}

TEST(AgentConfig, PathIsProbedUnlessSwitchedOffAndTakesLayersByHand) {
  // An empty text is a valid configuration: probing is on, and an empty gateway means that none
  // was set by hand.
  const TAgentConfig Default = ParseAgentConfig("", "test.toml");
  EXPECT_TRUE(Default.PathEnabled);
  EXPECT_EQ(Default.PathGateway4, "");
  const TAgentConfig Config = ParseAgentConfig(R"(
[path]
enabled = false
gateway4 = "192.168.1.1"
gateway6 = "fe80::1%eth0"
provider4 = "100.64.0.1"
provider6 = "2001:db8::1"
)",
                                               "test.toml");
  EXPECT_FALSE(Config.PathEnabled);
  EXPECT_EQ(Config.PathGateway4, "192.168.1.1");
  // The zone after the percent sign is accepted as part of a numeric IPv6 address and kept in the
  // value.
  EXPECT_EQ(Config.PathGateway6, "fe80::1%eth0");
  EXPECT_EQ(Config.PathProvider4, "100.64.0.1");
  EXPECT_EQ(Config.PathProvider6, "2001:db8::1");
}

TEST(AgentConfig, BadValuesNameTheKey) {
  struct {
    const char *Text;
    const char *Expected;
  } Cases[] = {
      {"[Parameters]\nLocalOnly = \"yes\"\n", "test.toml:2: [Parameters] LocalOnly must be true, "
                                              "false, 1 or 0"},
      {"[network]\nport = 70000\n", "port must be a number from 1 to 65535"},
      {"[uptime]\ntargets = [1]\n", "targets must be a list of strings"},
      {"[mail]\ntls = \"STARTTLS\"\n", "tls must be"},
      {"[mail]\ntls = \"none\"\npassword_file = \"/etc/pw\"\n",
       "password_file is set but tls = \"none\" would send the password in the clear"},
      {"[alerts]\nprogram_dir = \"alerts\"\n", "program_dir must be an absolute path"},
      {"[alerts]\nprogram_dir = \"\"\n", "program_dir must be an absolute path"},
      {"[network\n", "test.toml:1"},
      {"[uptime]\ntargets = []\n", "test.toml:2: [uptime] targets must be a list of at least one"},
      {"[uptime]\ntargets = [\"127.0.0.1\",\n  \"example.org\"]\n",
       "test.toml:3: [uptime] targets must be numeric IPv4 or IPv6 addresses (\"example.org\" is "
       "not one)"},
      {"[speedtest]\nurl = \"ftp://host\"\n", "test.toml:2: [speedtest] url must be an http:// or "
                                              "https:// URL with a host (scheme \"ftp\")"},
      {"[speedtest]\nurl = \"speed.example.org\"\n", "url must be an http:// or https://"},
      {"[speedtest]\nurl = \"http://\"\n", "url must be an http:// or https://"},
      {"[path]\nenabled = \"no\"\n", "test.toml:2: [path] enabled must be true, false, 1 or 0"},
      {"[path]\ngateway4 = \"fe80::1\"\n",
       "test.toml:2: [path] gateway4 must be a numeric IPv4 address or \"\" (\"fe80::1\" is not "
       "one)"},
      {"[path]\nprovider6 = \"router.lan\"\n",
       "[path] provider6 must be a numeric IPv6 address or \"\" (\"router.lan\" is not one)"},
      {"[mail]\nsummary = \"monthly\"\nsummary_to = \"a@b.org\"\n",
       "[mail] summary must be \"daily\" or \"weekly\""},
      {"[mail]\nsummary = \"weekly\"\n", "[mail] summary is set but summary_to names no recipient"},
      {"[mail]\nsummary = \"daily\"\nsummary_to = [\"a@b.org\", \"not an address\"]\n",
       "[mail] summary_to: "},
      {"[mail]\nsummary_to = [1]\n", "summary_to must be a list of strings"},
  };
  for (const auto &Case : Cases) {
    try {
      ParseAgentConfig(Case.Text, "test.toml");
      // Reached only when the parser did not throw. ADD_FAILURE records the failure and lets the
      // remaining rows run.
      ADD_FAILURE() << "accepted: " << Case.Text;
    } catch (const EConfigError &E) {
      EXPECT_NE(std::string(E.what()).find(Case.Expected), std::string::npos)
          << Case.Text << " -> " << E.what();
    }
  }
  // The number 0 is a valid way to write false, unlike the quoted "yes" refused above.
  EXPECT_FALSE(ParseAgentConfig("[Parameters]\nLocalOnly = 0\n", "t").LocalOnly);
  // Without a port, the relay's usual one for the kind of connection.
  EXPECT_EQ(ParseAgentConfig("[mail]\ntls = \"starttls\"\n", "t").MailPort, 587);
  // The default port follows the tls value: 465 for "implicit", where the line above gets 587 for
  // "starttls".
  EXPECT_EQ(ParseAgentConfig("[mail]\ntls = \"implicit\"\n", "t").MailPort, 465);
  // Summary recipients as a list or as one text.
  EXPECT_EQ(ParseAgentConfig("[mail]\nsummary = \"weekly\"\nsummary_to = [\"a@b.org\", "
                             "\"Ops <ops@b.org>\"]\n",
                             "t")
                .MailSummaryTo,
            "a@b.org, Ops <ops@b.org>");
  EXPECT_EQ(
      ParseAgentConfig("[mail]\nsummary = \"daily\"\nsummary_to = \"a@b.org; c@d.org\"\n", "t")
          .MailSummaryTo,
      "a@b.org; c@d.org");
}

TEST(AgentConfig, UnknownSectionsAndKeysAreRefusedWithASuggestion) {
  struct {
    const char *Text;
    const char *Expected;
  } Cases[] = {
      {"[uptime]\ntarget = [\"127.0.0.1\"]\n",
       "t.toml:2: unknown key 'target' in [uptime]; did you mean 'targets'?"},
      {"[netwrok]\nport = 1\n", "t.toml:1: unknown section [netwrok]; did you mean [network]?"},
      {"[network]\nport = 1\n[Mail]\nhost = \"x\"\n",
       "t.toml:3: unknown section [Mail]; did you mean [mail]?"},
      {"[mail]\npassword = \"x\"\n", "t.toml:2: unknown key 'password' in [mail]; did you mean "
                                     "'password_file'?"},
      {"[parameters]\nlocalonly = 1\n",
       "t.toml:1: unknown section [parameters]; did you mean [Parameters]?"},
      {"[storage]\nfolder = \"/x\"\n", "t.toml:2: unknown key 'folder' in [storage]"},
      {"port = 1\n", "t.toml:1: unknown key 'port' outside a section"},
      {"[uptime.extra]\n", "t.toml:1: unknown key 'extra' in [uptime]"},
  };
  for (const auto &Case : Cases) {
    try {
      ParseAgentConfig(Case.Text, "t.toml");
      ADD_FAILURE() << "accepted: " << Case.Text;
    } catch (const EConfigError &E) {
      // Compared whole, not in part, so a suggestion that should not be there fails the row too.
      EXPECT_EQ(std::string(E.what()), Case.Expected) << Case.Text;
    }
  }
}

TEST(AgentConfig, LocalOnlyTakesBooleansAndNumbers) {
  // The values are pasted into the text without quotes, so they reach the parser as booleans and
  // integers, not as strings.
  struct {
    const char *Value;
    bool Expected;
  } Cases[] = {{"true", true}, {"false", false}, {"1", true}, {"0", false}};
  for (const auto &Case : Cases)
    EXPECT_EQ(ParseAgentConfig(std::string("[Parameters]\nLocalOnly = ") + Case.Value + "\n", "t")
                  .LocalOnly,
              Case.Expected)
        << Case.Value;
}

TEST(AgentConfig, AFolderIsNotAConfigurationFile) {
  // A path that exists but cannot be read as a file is an error even when the file is optional.
  // Leniency covers only a missing file. The end of the message is the system's text for reading a
  // directory.
  for (bool Required : {true, false})
    try {
      LoadAgentConfig("/tmp", Required);
      ADD_FAILURE() << "a folder was read";
    } catch (const EConfigError &E) {
      EXPECT_EQ(std::string(E.what()), "Cannot read configuration file /tmp: Is a directory");
    }
}

TEST(AgentConfig, WebPageListensBesideTheCommandPortUnlessToldOtherwise) {
  // Unless listen is set, the page takes the command port plus one: 8703 gives 8704, and 9000
  // gives 9001. It also takes over LocalOnly and the certificate of [network], until [web] names
  // its own certificate. An address in listen replaces the derived port, and brackets around an
  // IPv6 address are dropped from the result. An empty listen turns the page off.
  struct {
    const char *Name;
    std::string Text;
    bool Enabled;
    std::string Address;
    bool LocalOnly;
    int Port;
    std::string Cert;
  } Cases[] = {
      {"default", "", true, "", false, 8704, ""},
      {"beside a moved command port", "[network]\nport = 9000\n", true, "", false, 9001, ""},
      {"loopback only like the command port", "[Parameters]\nLocalOnly = 1\n", true, "", true, 8704,
       ""},
      {"turned off", "[web]\nlisten = \"\"\n", false, "", false, 0, ""},
      {"an address of its own", "[web]\nlisten = \"[::1]:8080\"\n", true, "::1", false, 8080, ""},
      {"[network]'s certificate", "[network]\ntls_cert = \"/n.pem\"\ntls_key = \"/n.key\"\n", true,
       "", false, 8704, "/n.pem"},
      {"a certificate of its own",
       "[network]\ntls_cert = \"/n.pem\"\ntls_key = \"/n.key\"\n[web]\ntls_cert = "
       "\"/w.pem\"\ntls_key = \"/w.key\"\n",
       true, "", false, 8704, "/w.pem"},
      {"the last port taken, the page elsewhere",
       "[network]\nport = 65535\n[web]\nlisten = \"127.0.0.1:8704\"\n", true, "127.0.0.1", false,
       8704, ""},
  };
  for (const auto &Case : Cases) {
    const TWebServerOptions Options =
        TWebServerOptions::FromConfig(ParseAgentConfig(Case.Text, "test.toml"));
    EXPECT_EQ(Options.Enabled, Case.Enabled) << Case.Name;
    // For a page that is turned off, the address, port and certificate columns of the row are not
    // compared.
    if (!Case.Enabled)
      continue;
    EXPECT_EQ(Options.BindAddress, Case.Address) << Case.Name;
    EXPECT_EQ(Options.LocalOnly, Case.LocalOnly) << Case.Name;
    EXPECT_EQ(Options.Port, Case.Port) << Case.Name;
    EXPECT_EQ(Options.TlsCert, Case.Cert) << Case.Name;
  }
  // No file: the defaults, the page included.
  EXPECT_EQ(TWebServerOptions::FromConfig(LoadAgentConfig("/nonexistent/agent.toml", false)).Port,
            8704);

  // Port 65535 has no successor, so listen becomes mandatory there; the table above shows the same
  // port accepted once listen is given. A bare port is refused both as text and as a number, each
  // with its own message, and the page has no port key at all.
  struct {
    const char *Text;
    const char *Expected;
  } Bad[] = {
      {"[web]\nlisten = \"8704\"\n",
       "test.toml:2: [web] listen must be a numeric address and port such as \"127.0.0.1:8704\""},
      {"[web]\nlisten = 8704\n", "test.toml:2: [web] listen must be a string"},
      {"[web]\ntls_cert = \"/w.pem\"\n", "[web] tls_cert and tls_key must be set together"},
      {"[network]\nport = 65535\n", "[web] listen must be set when [network] port is 65535"},
      {"[web]\nport = 1\n", "unknown key 'port' in [web]"},
  };
  for (const auto &Case : Bad) {
    try {
      ParseAgentConfig(Case.Text, "test.toml");
      ADD_FAILURE() << "accepted: " << Case.Text;
    } catch (const EConfigError &E) {
      EXPECT_NE(std::string(E.what()).find(Case.Expected), std::string::npos)
          << Case.Text << " -> " << E.what();
    }
  }
}

TEST(AgentConfig, DnsProbeKeysOfThePathSection) {
  // The defaults come from an empty text: the probe is on, with a domain and a resolver file
  // already chosen.
  const TAgentConfig Defaults = ParseAgentConfig("", "t");
  EXPECT_TRUE(Defaults.Dns);
  EXPECT_EQ(Defaults.DnsDomain, "example.com");
  EXPECT_EQ(Defaults.ResolvConf, "/etc/resolv.conf");
  const TAgentConfig Config = ParseAgentConfig(
      "[path]\ndns = false\ndns_domain = \"probe.example.org\"\nresolv_conf = \"/run/r.conf\"\n",
      "t");
  EXPECT_FALSE(Config.Dns);
  EXPECT_EQ(Config.DnsDomain, "probe.example.org");
  EXPECT_EQ(Config.ResolvConf, "/run/r.conf");
  // The domain rows cover an empty name, a trailing dot, an underscore, a leading hyphen and an
  // empty label between two dots. The resolver file has to be given with an absolute path.
  struct {
    const char *Text;
    const char *Expected;
  } Cases[] = {
      {"[path]\ndns = \"on\"\n", "t:2: [path] dns must be true, false, 1 or 0"},
      {"[path]\ndns_domain = \"\"\n", "t:2: [path] dns_domain must be a domain name"},
      {"[path]\ndns_domain = \"example.com.\"\n", "(\"example.com.\" is not one)"},
      {"[path]\ndns_domain = \"bad_label.org\"\n", "dns_domain must be a domain name"},
      {"[path]\ndns_domain = \"-a.org\"\n", "dns_domain must be a domain name"},
      {"[path]\ndns_domain = \"a..org\"\n", "dns_domain must be a domain name"},
      {"[path]\nresolv_conf = \"resolv.conf\"\n", "t:2: [path] resolv_conf must be an absolute"},
      {"[path]\ndns_server = \"1.1.1.1\"\n", "unknown key 'dns_server' in [path]"},
  };
  for (const auto &Case : Cases) {
    // The lambda turns either outcome into a text. Should the parser accept a bad row, the result
    // is "(accepted)", which contains none of the expected pieces, so the check below fails and
    // prints it.
    const std::string Error = [&] {
      try {
        ParseAgentConfig(Case.Text, "t");
      } catch (const EConfigError &E) {
        return std::string(E.what());
      }
      return std::string("(accepted)");
    }();
    EXPECT_NE(Error.find(Case.Expected), std::string::npos) << Case.Text << " -> " << Error;
  }
}
