// os_explore_entry.cpp - every function entry of the application's own
// sources as a point, for the explorer (os_explore.h): the application is
// compiled with -finstrument-functions (the CMake target
// Orvalk::entry_points adds it), and the compiler's entry call marks a
// point. Only a program whose code makes those calls takes this file from
// the archive; the port and the kernel are never compiled with the option.
#include "os_point.h"

extern "C" {

void __cyg_profile_func_enter(void *fn, void *site) __attribute__((no_instrument_function));
void __cyg_profile_func_exit(void *fn, void *site) __attribute__((no_instrument_function));

void __cyg_profile_func_enter(void *fn, void *site) {
    (void)fn;
    (void)site;
    OSSimPoint();
}

void __cyg_profile_func_exit(void *fn, void *site) {
    (void)fn;
    (void)site;
}
}
