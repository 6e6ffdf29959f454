#pragma once

// Pieces of the agent's pages: escaping for text and attributes, and the texts of
// figures as people read them (rates, round trips, shares, durations, times).

#include "General.DateTime.h"

#include <cstdint>
#include <string>
#include <string_view>

// Text for an element's content or a quoted attribute value: & < > " ' escaped.
std::string HtmlEscaped(std::string_view Text);
void AppendEscaped(std::string &Out, std::string_view Text);

// Value with Decimals digits after the point ("14.2"), never locale-dependent.
std::string WebFixedText(double Value, int Decimals);
// Bytes per second as megabits per second: "287.4 Mbit/s".
std::string WebRateText(double BytesPerSecond);
// Milliseconds: "14.2 ms".
std::string WebMsText(double Ms);
// A fraction as a percentage: "0.15 %" (Decimals digits).
std::string WebPercentText(double Fraction, int Decimals = 2);
// Seconds as "2 h 7 min 30 s", "47 min 10 s", "12 s" (days as "1 d 3 h").
std::string WebDurationText(int64_t Seconds);
// "2026-11-09 02:13" (local time, no seconds) and "2026-11-09".
std::string WebMinuteText(TDateTime Value);
std::string WebDayText(TDateTime Value);
// Bytes in decimal gigabytes with one decimal: "9.7 GB".
std::string WebGigabyteText(int64_t Bytes);
