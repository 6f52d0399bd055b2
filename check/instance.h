// What timing-check shares with its tests: the file names it looks for and the name that keeps a
// second copy from running.
#pragma once

// Beside timing-check.exe, in the zip's check folder, the sample filters "spin 2ms" and
// "spin 5ms"; the plug-ins stand one folder up.
#define TIMING_CHECK_SAMPLE_2MS "sample-spin-2ms.dll"
#define TIMING_CHECK_SAMPLE_5MS "sample-spin-5ms.dll"
#define TIMING_CHECK_REPORT "timing-check-report.txt"
// A mutex of this name exists while a copy runs (per logon session).
#define TIMING_CHECK_MUTEX "timing-check-is-running"
