// A reader of the Prometheus text format as the tests need it: every sample line of a scrape,
// keyed by its series as written (name with its label set, "name{a=\"x\"}"), with its value.
// It checks the line shapes a scraper relies on and reports the first line it cannot read.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "utils/result/result.h"

namespace trawlmate::testing {

using Samples = std::map<std::string, double>;

// The samples of `text`; an error names the first malformed line.
Result<Samples> ParsePromText(std::string_view text);

// The metric name of a series key ("a_total" for "a_total{x=\"1\"}").
std::string SeriesName(const std::string& series);

// The value of a series; 0 when absent.
double SampleOf(const Samples& s, const std::string& series);

// The sum over every series of the metric `name`.
double SumOf(const Samples& s, const std::string& name);

}  // namespace trawlmate::testing
