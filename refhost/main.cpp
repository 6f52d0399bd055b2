// The reference host as a program: installs built .auf files under chosen names, loads them as
// one chain, runs processing passes and prints every filter window's texts in UTF-8; or runs the
// demo chain (demo.cpp), or the seeded stress run (stress.cpp).
//   refhost [--passes N] BUILT[=NAME] ...
//   refhost --demo [--passes N] ...
//   refhost --stress [--seed S] [--passes N] [--loads M] ...
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "refhost/demo.h"
#include "refhost/refhost.h"
#include "refhost/stress.h"

static int usage(const char* why)
{
    fprintf(stderr, "refhost: %s\nusage: refhost [--passes N] BUILT.auf[=NAME.auf] ...\n"
                    "       refhost --demo [--help | options]\n"
                    "       refhost --stress [--help | options]\n", why);
    return 2;
}

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--demo") == 0) return run_demo(argc - 2, argv + 2);
    if (argc > 1 && strcmp(argv[1], "--stress") == 0) return run_stress(argc - 2, argv + 2);
    long passes = 3;
    std::vector<std::string> names;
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
            printf("  [%d] %s", i, utf8_from_cp932(refhost::title(i)).c_str());
            HWND child = GetWindow(refhost::record(i)->filter_window, GW_CHILD);
            if (child) printf(" | %s", utf8_from_cp932(refhost::window_text(child)).c_str());
            printf("\n");
        }
    }
    fflush(stdout);
    refhost::shutdown();
    return 0;
}
