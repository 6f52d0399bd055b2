// The slowest of a run of passes taken apart against the median pass, as portable code shared by
// chainwatch's table and the demo's summary: the two passes' own parts are compared, not each
// part against its own median, so the parts' differences add up to the passes' difference by
// construction (a part's own median may come from another pass than the whole's: set against
// it, one part could grow by more than the whole did). No heap and no C library.
#pragma once

#include <stdint.h>

// The passes, by their index among those given: the slowest (the largest sum, the latest of
// equal ones) and the median (the pass at rank (count - 1) / 2 in the order of their sums, equal
// sums in the order of the passes: the lower of the two middle ones for an even count); -1 for
// no passes. `excess` is the slowest's sum less the median's.
struct SpikePasses {
    int32_t slowest, median;
    int64_t excess;
};

// sums[0 .. count-1], each pass's sum; scratch holds count indices.
SpikePasses spike_passes(const int64_t* sums, uint32_t count, uint32_t* scratch);
