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

// Reorders order[0 .. n-1], indices into keys, so that order[k] is the index of rank k (keys
// ascending, equal keys in the order of their indices), none of a lower rank after it and none
// of a higher one before it: a median's selection.
void select_rank(const int64_t* keys, uint32_t* order, int32_t n, int32_t k);
