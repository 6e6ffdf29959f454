#pragma once

// The charts of the agent's page as inline SVG, drawn from the figures themselves:
// no script, no external reference, no style attribute (the classes are styled by
// /style.css, so light and dark follow the browser). Each chart is an image for
// assistive technology (role="img") named by its <title> and described by Desc.

#include "Core.Commands.Period.h"
#include "Core.Latency.h"
#include "Core.ResponsivenessDB.h"

#include <string>
#include <vector>

// The time axis of a chart: Days days from DateLo (a date).
struct TChartSpan {
  TDateTime DateLo = 0;
  int Days = 1;
};

// The share of echoes lost in an hour, as the loss classes of the ping chart and its
// legend name it: "q0" none, "q1" below 1 %, "q2" below 5 %, "q3" from 5 % on (and
// every hour in which nothing answered).
const char *LossClass(uint64_t Answered, uint64_t Lost);

// Hours of every target merged: the p10-p90 and p25-p75 bands of each hour, coloured
// by its loss class, and the median as a line; each down period as a bar along the
// bottom (class "outage", at least one unit wide).
std::string PingChartSvg(const std::vector<TLatencyHour> &Hours, TChartSpan Span,
                         const std::string &Id, const std::string &Desc,
                         const std::vector<TPeriodDowntime> &Downtimes = {});
// The highest download and upload rate of each test, in Mbit/s.
std::string SpeedChartSvg(const std::vector<TPeriodSpeed> &Speeds, TChartSpan Span,
                          const std::string &Id, const std::string &Desc);
// The idle round trip before each test and the worse direction's 90th percentile under load.
std::string LoadedChartSvg(const std::vector<TStoredResponsiveness> &Loaded, TChartSpan Span,
                           const std::string &Id, const std::string &Desc);
