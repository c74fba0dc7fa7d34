// explore_cli.cpp - the explorer's scenarios from the command line, the way
// an application's own test program uses OSExploreMain (and the way CTest
// runs the shards of one exploration):
//
//   explore_cli SCENARIO faulty|fixed [OSExploreMain's arguments]
#include <cstdio>
#include <cstring>

#include "scenarios.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::printf("usage: explore_cli SCENARIO faulty|fixed [--strategy ... --replay TOKEN ...]\n");
        return 2;
    }
    int *version = std::strcmp(argv[2], "fixed") == 0 ? &scenarios::kFixed : &scenarios::kFaulty;
    struct Entry {
        const char *name;
        OS_EXPLORE_SCENARIO(*make)
        (int *);
    };
    const Entry table[] = {
        {"lost_update", scenarios::lost_update},
        {"lost_wakeup", scenarios::lost_wakeup},
        {"priority_inversion", scenarios::priority_inversion},
        {"opposite_order", scenarios::opposite_order},
        {"mailbox_overrun", scenarios::mailbox_overrun},
    };
    for (const Entry &e : table) {
        if (std::strcmp(e.name, argv[1]) == 0) {
            const OS_EXPLORE_SCENARIO sc = e.make(version);
            argv[2] = argv[0];
            return OSExploreMain(&sc, argc - 2, argv + 2);
        }
    }
    std::printf("explore_cli: no scenario '%s'\n", argv[1]);
    return 2;
}
