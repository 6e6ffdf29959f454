#pragma once

// The OpenMetrics text format (version 1.0.0) for the families prometheus-cpp
// collects, whose own serialiser writes only the older Prometheus text format, and
// the choice between the two from a scraper's Accept header.

#include <prometheus/serializer.h>

#include <string>

inline constexpr const char *PrometheusTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char *OpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

class TOpenMetricsSerializer : public prometheus::Serializer {
public:
  using prometheus::Serializer::Serialize;
  // Counters become families without "_total" whose samples carry it, gauges named
  // "*_info" become info families, names ending in a base unit get a UNIT line, and
  // "# EOF" closes the exposition.
  void Serialize(std::ostream &Out,
                 const std::vector<prometheus::MetricFamily> &Families) const override;
};

// True when Accept ranks OpenMetrics 1.0.0 (or 0.0.1, the same text) at least as high
// as the Prometheus text format; an absent or unknown header gets the text format.
bool PrefersOpenMetrics(const std::string &Accept);
