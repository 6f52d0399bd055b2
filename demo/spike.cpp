// The largest reading against the median one, part by part.
#include "demo/spike.h"

#include <algorithm>

namespace demo {

bool split_spike(const std::vector<PassSplit>& passes, Spike* out)
{
    if (passes.empty()) return false;
    std::vector<const PassSplit*> order;
    for (const PassSplit& p : passes) order.push_back(&p);
    std::stable_sort(order.begin(), order.end(), [](const PassSplit* a, const PassSplit* b) {
        return a->reading < b->reading;
    });
    out->top = order.back();
    out->median = order[(order.size() - 1) / 2];
    out->excess = out->top->reading - out->median->reading;
    out->largest = 0;
    for (int k = 0; k < SPIKE_PARTS; ++k) {
        out->growth[k] = out->top->parts[k] - out->median->parts[k];
        if (out->growth[k] > out->growth[out->largest]) out->largest = k;
    }
    return true;
}

}  // namespace demo
