// Order statistics of timing samples.
#ifndef VANTOR_BENCH_STATS_H
#define VANTOR_BENCH_STATS_H

#include <algorithm>
#include <cmath>
#include <vector>

namespace vantor::bench
{

// The q-quantile (0 to 1) of samples, by nearest rank; NaN when empty.
inline double quantile(std::vector<double> samples, double q)
{
    if (samples.empty())
        return std::nan("");
    size_t rank = size_t(q * double(samples.size() - 1) + 0.5);
    std::nth_element(samples.begin(), samples.begin() + long(rank),
                     samples.end());
    return samples[rank];
}

inline double median(const std::vector<double> &samples)
{
    return quantile(samples, 0.5);
}

} // namespace vantor::bench

#endif
