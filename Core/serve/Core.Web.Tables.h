#pragma once

// The tables of the agent's page: the figures of each chart as rows (by hour for a
// day, by day for longer periods) for screen readers, and the list of down periods.

#include "Core.Web.Figures.h"

#include <string>

// Whole <table> elements; Hidden: shown to assistive technology only (class "sr").
std::string PingTable(const TWebPeriodFigures &Figures, bool ByHour, bool Hidden);
// By test for a day, by day otherwise: rates, idle and loaded round trip, grade.
std::string SpeedTable(const TWebPeriodFigures &Figures, bool ByTest, bool Hidden);
// The newest Limit down periods, newest first, each with where it was (its 'down' row of
// Verdicts, matched by day and start; "—" without one), and a line naming how many more
// there are.
std::string DowntimeTable(const std::vector<TPeriodDowntime> &Downtimes,
                          const std::vector<TStoredOutageVerdict> &Verdicts, size_t Limit);
// A stored verdict as people read it: "provider (router answers, provider's first hop
// silent)"; the verdict's text alone without a reason.
std::string WebVerdictText(const TStoredOutageVerdict &Verdict);
// "A+" better than "A" ... "F"; -1 for an empty grade.
int GradeRank(const std::string &Grade);
