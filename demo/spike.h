// The demo's largest reading taken apart against the median one (portable, tested natively).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace demo {

// One pass's reading and the parts it is made of, in whole microseconds; the parts add up to
// the reading exactly (the demo takes the host's loop as what the others leave).
const int SPIKE_PARTS = 4;
struct PassSplit {
    long pass;
    int64_t reading;
    int64_t parts[SPIKE_PARTS];
};

// The pass with the largest reading (the latest of equal ones) against the pass with the median
// reading (the lower of the two middle ones), as chainwatch's table takes its slowest pass
// apart: both passes' own parts are compared, so the parts' differences add up to the reading's
// difference by construction.
struct Spike {
    const PassSplit* top;
    const PassSplit* median;
    int64_t excess;                  // top->reading - median->reading
    int64_t growth[SPIKE_PARTS];     // top->parts[k] - median->parts[k]; they add up to excess
    int largest;                     // the part that grew most
};

// False for no passes.
bool split_spike(const std::vector<PassSplit>& passes, Spike* out);

}  // namespace demo
