// The slowest pass and the median pass, by a selection over the passes' indices.
#include "chainwatch/spike.h"

namespace {

// The order of the passes: by sum, equal sums in the order of the passes.
inline bool before(const int64_t* sums, uint32_t a, uint32_t b)
{
    return sums[a] < sums[b] || (sums[a] == sums[b] && a < b);
}

}  // namespace

void select_rank(const int64_t* sums, uint32_t* v, int32_t n, int32_t k)
{
    int32_t low = 0, high = n - 1;
    while (low < high) {
        uint32_t pivot = v[low + (high - low) / 2];
        int32_t i = low, j = high;
        while (i <= j) {
            while (before(sums, v[i], pivot)) ++i;
            while (before(sums, pivot, v[j])) --j;
            if (i <= j) {
                uint32_t swap = v[i];
                v[i++] = v[j];
                v[j--] = swap;
            }
        }
        if (k <= j)
            high = j;
        else if (k >= i)
            low = i;
        else
            return;
    }
}

SpikePasses spike_passes(const int64_t* sums, uint32_t count, uint32_t* scratch)
{
    SpikePasses s = {-1, -1, 0};
    if (count == 0) return s;
    uint32_t slowest = 0;
    for (uint32_t k = 0; k < count; ++k) {
        scratch[k] = k;
        if (!before(sums, k, slowest)) slowest = k;
    }
    select_rank(sums, scratch, (int32_t)count, (int32_t)(count - 1) / 2);
    s.slowest = (int32_t)slowest;
    s.median = (int32_t)scratch[(count - 1) / 2];
    s.excess = sums[slowest] - sums[s.median];
    return s;
}
