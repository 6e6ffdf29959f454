#pragma once

// The pages the agent's web listener shows in a browser: the login form and the
// status page of a day, a week or a month, as whole HTML documents that need
// nothing beyond the agent (the style sheet comes from the agent too).

#include "General.DateTime.h"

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
  // The last day shown (a week and a month end on it); 0: today.
  TDateTime Today = 0;
  // Seconds since start-up, from which the next scheduled speed test is counted as
  // the status command counts it (the command server's tick count); negative: not known.
  int TickCount = -1;
};

// The days a period shows, both included: today, the last 7 or the last 30 days.
struct TWebDays {
  TDateTime DateLo = 0, DateHi = 0;
  int Count() const { return int(DateHi - DateLo) + 1; }
};
TWebDays WebPeriodDays(TWebPeriod Period, TDateTime Today);

std::string RenderStatusPage(const TCommandParts &Parts, const TWebPageRequest &Request);
// Error: why the last login was refused, or empty.
std::string RenderLoginPage(const std::string &Error);
// Served at /style.css.
const std::string &WebStyleSheet();
