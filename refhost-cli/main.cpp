// The reference host as a program: installs built .auf files under chosen names, loads them as
// one chain, runs processing passes and prints every filter window's texts in UTF-8.
//   refhost [--passes N] BUILT[=NAME] ...
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "refhost/refhost.h"

static const char kUsage[] =
    "usage: refhost [--passes N] BUILT.auf[=NAME.auf] ...\n"
    "  installs each built .auf (from the build's auf or samples folder) under NAME.auf, loads\n"
    "  them as one chain, runs N processing passes (default 3) and prints the window texts\n";

static int usage(const char* why)
{
    fprintf(stderr, "refhost: %s\n%s", why, kUsage);
    return 2;
}

int main(int argc, char** argv)
{
    long passes = 3;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    if (!refhost::start()) return usage("cannot make the plug-in folder");
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
            char* end;
            passes = strtol(argv[++i], &end, 10);
            if (*end || passes < 0) return usage("--passes takes a whole number");
            continue;
        }
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        std::string built = arg.substr(0, eq), name = eq == std::string::npos ? built : arg.substr(eq + 1);
        if (!refhost::install_built(built.c_str(), name.c_str()))
            return usage(("cannot install " + built).c_str());
        names.push_back(name);
    }
    if (names.empty()) return usage("no plug-ins named");
    if (refhost::load_chain(names) < 0) return usage("a plug-in failed to load");
    for (long p = 1; p <= passes; ++p) {
        refhost::run_pass();
        printf("pass %ld\n", p);
        for (int i = 0; i < refhost::count(); ++i) {
            printf("  [%d] %s", i, refhost::utf8_from_cp932(refhost::title(i)).c_str());
            // The plug-in's own controls; the host's on/off box, tracks and checks are left out.
            for (HWND child = GetWindow(refhost::record(i)->filter_window, GW_CHILD); child;
                 child = GetWindow(child, GW_HWNDNEXT)) {
                int id = GetDlgCtrlID(child);
                if (id >= refhost::CONTROL_ENABLE && id < refhost::CONTROL_END) continue;
                printf(" | %s", refhost::utf8_from_cp932(refhost::window_text(child)).c_str());
            }
            printf("\n");
        }
    }
    fflush(stdout);
    refhost::shutdown();
    return 0;
}
