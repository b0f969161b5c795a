/*
 * Scales figures into text and prints them as rows of six cells after the tag, leaving a cell
 * empty where it does not apply so that the columns still line up. NaN stands for a figure that
 * could not be had and shows as n/a, not as a missed goal. Cells are printed unescaped, so a text
 * holding "|" or a newline would break its row.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace vantor::bench
{

std::string format(double value, const char *unit)
{
    char text[64];
    if (std::isnan(value)) {
        std::snprintf(text, sizeof(text), "n/a");
    } else if (std::strcmp(unit, "ns") == 0) {
        // 2500 gives "2.50 us", 12345 gives "12.3 us" and 2000000 gives "2.00 ms".
        if (value >= 1e6)
            std::snprintf(text, sizeof(text), "%.2f ms", value / 1e6);
        else if (value >= 1e4)
            std::snprintf(text, sizeof(text), "%.1f us", value / 1e3);
        else if (value >= 1e3)
            std::snprintf(text, sizeof(text), "%.2f us", value / 1e3);
        else
            std::snprintf(text, sizeof(text), "%.1f ns", value);
    } else if (std::strcmp(unit, "msg/s") == 0) {
        std::snprintf(text, sizeof(text), "%.0f msg/s", value);
    } else if (std::strcmp(unit, "B") == 0) {
        // The magnitude picks the scale, so negative sizes scale too; 10239 stays "10239 B" while
        // 10240 becomes "10.0 KiB".
        if (std::fabs(value) >= 10 * 1024 * 1024)
            std::snprintf(text, sizeof(text), "%.1f MiB",
                          value / (1024 * 1024));
        else if (std::fabs(value) >= 10 * 1024)
            std::snprintf(text, sizeof(text), "%.1f KiB", value / 1024);
        else
            std::snprintf(text, sizeof(text), "%.0f B", value);
    } else {
        std::snprintf(text, sizeof(text), "%.3g %s", value, unit);
    }
    return text;
}

void row(const std::string &figure, const std::string &ours,
         const std::string &baseline, double ratio, Goal goal, double target)
{
    char ratio_text[32];
    char target_text[32] = "";
    const char *verdict = "";
    if (std::isnan(ratio))
        std::snprintf(ratio_text, sizeof(ratio_text), "n/a");
    else
        std::snprintf(ratio_text, sizeof(ratio_text), "%.3f", ratio);
    switch (goal) {
    case Goal::none:
        break;
    case Goal::at_most:
        std::snprintf(target_text, sizeof(target_text), "<= %.2f", target);
        // NaN is tested first because it compares false with everything and would read as MISSED.
        // The unrounded ratio decides: 0.9696 prints as 0.970 yet misses a goal of at least 0.97.
        verdict = std::isnan(ratio) ? "n/a"
                  : ratio <= target ? "met"
                                    : "MISSED";
        break;
    case Goal::at_least:
        std::snprintf(target_text, sizeof(target_text), ">= %.2f", target);
        verdict = std::isnan(ratio) ? "n/a"
                  : ratio >= target ? "met"
                                    : "MISSED";
        break;
    }
    std::printf("TABLE|%s|%s|%s|%s|%s|%s\n", figure.c_str(), ours.c_str(),
                baseline.c_str(), ratio_text, target_text, verdict);
    // Piped stdout is fully buffered; flushing keeps the row even if the program aborts later.
    std::fflush(stdout);
}

void note_row(const std::string &figure, const std::string &ours,
              const std::string &baseline)
{
    std::printf("TABLE|%s|%s|%s|||\n", figure.c_str(), ours.c_str(),
                baseline.c_str());
    std::fflush(stdout);
}

void limit_row(const std::string &figure, const std::string &ours, double value,
               double limit, const std::string &target)
{
    // The limit itself still counts as met, so 0 against a limit of 0 passes. Only limit decides;
    // target is just printed, and the caller must keep the two in agreement.
    const char *verdict = std::isnan(value) ? "n/a"
                          : value <= limit  ? "met"
                                            : "MISSED";
    std::printf("TABLE|%s|%s|||%s|%s\n", figure.c_str(), ours.c_str(),
                target.c_str(), verdict);
    std::fflush(stdout);
}

} // namespace vantor::bench
