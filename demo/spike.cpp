// The largest reading against the median one, part by part, by chainwatch's own split.
#include "demo/spike.h"

#include "chainwatch/spike.h"

namespace demo {

bool split_spike(const std::vector<PassSplit>& passes, Spike* out)
{
    if (passes.empty()) return false;
    std::vector<int64_t> readings;
    for (const PassSplit& p : passes) readings.push_back(p.reading);
    std::vector<uint32_t> scratch(passes.size());
    SpikePasses s = spike_passes(readings.data(), (uint32_t)readings.size(), scratch.data());
    out->top = &passes[s.slowest];
    out->median = &passes[s.median];
    out->excess = s.excess;
    out->largest = 0;
    for (int k = 0; k < SPIKE_PARTS; ++k) {
        out->growth[k] = out->top->parts[k] - out->median->parts[k];
        if (out->growth[k] > out->growth[out->largest]) out->largest = k;
    }
    return true;
}

}  // namespace demo
