// Figures of chainwatch's picture under wine: milliseconds per render_chart (the bitmap a STATIC
// control shows), on the object compiled with the plug-in's options, for a
// few shapes of input and sizes of picture. Figures, not a test.
//   chart_bench [--quick]
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <vector>

#include "chainwatch/chart.h"

namespace {

double now_ms()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return (double)count.QuadPart * 1e3 / (double)frequency.QuadPart;
}

struct Shape {
    const char* name;
    int filters, passes, width, height;
};

// Times of a chain of 2 ms-ish filters at 10 MHz with jitter and a stutter every 30th pass.
std::vector<int64_t> make_values(const Shape& s)
{
    std::vector<int64_t> v;
    uint32_t x = 12345;
    for (int p = 0; p < s.passes; ++p)
        for (int f = 0; f < s.filters; ++f) {
            x = x * 1103515245u + 12345u;
            int32_t t = 20000 + (int32_t)(x >> 20) % 5000;
            v.push_back(p % 30 == 29 && f == s.filters / 2 ? t * 20 : t);
        }
    return v;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 2 : 50;
    const Shape shapes[] = {
        {"5 filters, 100 passes, 400x200", 5, 100, 400, 200},
        {"32 filters, 100 passes, 400x200", 32, 100, 400, 200},
        {"32 filters, 1000 passes, 400x200 (merged)", 32, 1000, 400, 200},
        {"32 filters, 1000 passes, 1200x300", 32, 1000, 1200, 300},
    };
    printf("chainwatch's picture, %d rounds each\n", rounds);
    HDC reference = CreateCompatibleDC(nullptr);
    for (const Shape& s : shapes) {
        std::vector<int64_t> values = make_values(s);
        std::vector<int32_t> indices;
        for (int f = 0; f < s.filters; ++f) indices.push_back(f);
        const ChartInput in = {s.filters, s.passes, values.data(), indices.data(), 10000000};
        const double start = now_ms();
        for (int i = 0; i < rounds; ++i) DeleteObject(render_chart(reference, s.width, s.height, &in));
        const double render = (now_ms() - start) / rounds;
        printf("  %-44s render %.3f ms\n", s.name, render);
    }
    DeleteDC(reference);
    return 0;
}
