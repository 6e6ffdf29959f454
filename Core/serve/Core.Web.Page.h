#pragma once

// The pages the agent's web listener shows in a browser: the login form and the
// status page of a day, a week or a month, as whole HTML documents that need
// nothing beyond the agent (the style sheet comes from the agent too).

#include <string>

struct TCommandParts;

enum class TWebPeriod { Day, Week, Month };
// "day", "week", "month"; any other text is Day.
TWebPeriod WebPeriodFromKey(const std::string &Key);
const char *WebPeriodKey(TWebPeriod Period);

struct TWebPageRequest {
  TWebPeriod Period = TWebPeriod::Day;
  // Goes into every form that changes something (run a test, log out).
  std::string CsrfToken;
  // One line shown above the figures ("Speed test started"); may be empty.
  std::string Notice;
};

std::string RenderStatusPage(const TCommandParts &Parts, const TWebPageRequest &Request);
// Error: why the last login was refused, or empty.
std::string RenderLoginPage(const std::string &Error);
// Served at /style.css.
const std::string &WebStyleSheet();
