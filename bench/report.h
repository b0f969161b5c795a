// How every benchmark hands its figures to scripts/bench.sh: one line per
// row of the results table on stdout, "TABLE|" followed by the cells, so
// that the script can collect the rows of all programs without parsing
// anything else they print.
#ifndef VANTOR_BENCH_REPORT_H
#define VANTOR_BENCH_REPORT_H

#include <string>

namespace vantor::bench
{

enum class Goal {
    none,     // a figure shown for comparison only
    at_most,  // the ratio must not exceed the target
    at_least, // the ratio must reach the target
};

// Formats a value with its unit, picking a readable scale for times,
// rates and sizes ("ns", "msg/s", "B").
std::string format(double value, const char *unit);

// A row comparing our figure with a baseline. ratio is always ours over
// the baseline, so lower is better for times and higher for rates; the
// verdict column says whether goal and target are met.
void row(const std::string &figure, const std::string &ours,
         const std::string &baseline, double ratio, Goal goal = Goal::none,
         double target = 0);

// A row without a ratio.
void note_row(const std::string &figure, const std::string &ours,
              const std::string &baseline = "");

// A row for a count that has a limit of its own rather than a baseline
// (replies lost, say): no ratio, target as given, and the verdict whether
// value is at most limit.
void limit_row(const std::string &figure, const std::string &ours, double value,
               double limit, const std::string &target);

} // namespace vantor::bench

#endif
