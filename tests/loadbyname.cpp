// A program with a RUNPATH of its own ($ORIGIN/runpath) that loads the
// library named as qxhost does: what the search for a name without a slash
// makes of a program's own folders. Says why it did not load; exit 0 loaded, 1 not.
#include <cstdio>

#include "testhost/testhost.h"

int main(int argc, char** argv) {
    qxtest::Library lib;
    if (argc == 2 && lib.Load(argv[1])) return 0;
    std::fprintf(stderr, "%s\n", lib.Error().c_str());
    return 1;
}
