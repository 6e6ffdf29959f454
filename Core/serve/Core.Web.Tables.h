#pragma once

// The tables of the agent's page: the figures of each chart as rows (by hour for a
// day, by day for longer periods) for screen readers, and the list of down periods.

#include "Core.Web.Figures.h"

#include <string>

// Whole <table> elements; Hidden: shown to assistive technology only (class "sr").
std::string PingTable(const TWebPeriodFigures &Figures, bool ByHour, bool Hidden);
// By test for a day, by day otherwise: rates, idle and loaded round trip, grade.
std::string SpeedTable(const TWebPeriodFigures &Figures, bool ByTest, bool Hidden);
// The newest Limit down periods, newest first, and a line naming how many more there are.
std::string DowntimeTable(const std::vector<TPeriodDowntime> &Downtimes, size_t Limit);
// "A+" better than "A" ... "F"; -1 for an empty grade.
int GradeRank(const std::string &Grade);
