#include "Core.Web.Page.h"

#include "Core.Command.Parts.h"

namespace {

std::string Escaped(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    switch (C) {
    case '&':
      Out += "&amp;";
      break;
    case '<':
      Out += "&lt;";
      break;
    case '>':
      Out += "&gt;";
      break;
    case '"':
      Out += "&quot;";
      break;
    default:
      Out += C;
    }
  }
  return Out;
}

std::string Document(const std::string &Title, const std::string &Body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         Escaped(Title) +
         "</title><link rel=\"stylesheet\" href=\"/style.css\">"
         "</head><body>" +
         Body + "</body></html>\n";
}

} // namespace

TWebPeriod WebPeriodFromKey(const std::string &Key) {
  if (Key == "week")
    return TWebPeriod::Week;
  if (Key == "month")
    return TWebPeriod::Month;
  return TWebPeriod::Day;
}

const char *WebPeriodKey(TWebPeriod Period) {
  switch (Period) {
  case TWebPeriod::Week:
    return "week";
  case TWebPeriod::Month:
    return "month";
  default:
    return "day";
  }
}

std::string RenderStatusPage(const TCommandParts &, const TWebPageRequest &Request) {
  std::string Body = "<h1>Vantor</h1>";
  if (!Request.Notice.empty())
    Body += "<p role=\"status\">" + Escaped(Request.Notice) + "</p>";
  Body +=
      "<form method=\"post\" action=\"/run-test\"><input type=\"hidden\" name=\"csrf\" value=\"" +
      Escaped(Request.CsrfToken) +
      "\"><button>Run a speed test now</button></form>"
      "<form method=\"post\" action=\"/logout\"><input type=\"hidden\" name=\"csrf\" value=\"" +
      Escaped(Request.CsrfToken) + "\"><button>Log out</button></form>";
  return Document("Vantor", Body);
}

std::string RenderLoginPage(const std::string &Error) {
  std::string Body = "<h1>Vantor</h1>";
  if (!Error.empty())
    Body += "<p role=\"alert\">" + Escaped(Error) + "</p>";
  Body +=
      "<form method=\"post\" action=\"/login\"><label>Password <input type=\"password\" "
      "name=\"password\" autocomplete=\"current-password\"></label><button>Log in</button></form>";
  return Document("Vantor: log in", Body);
}

const std::string &WebStyleSheet() {
  static const std::string Sheet = "body{font-family:sans-serif;margin:1rem}";
  return Sheet;
}
