/*
 * orvalk_gdb_auto_load.c - asks gdb to load the kernel-aware commands for
 * every program linked with a port.
 *
 * The entry in .debug_gdb_scripts names orvalk.py; gdb looks the name up in
 * its source search path and loads the file if it lies on its auto-load safe
 * path, so a user adds the installed folder to both once (README,
 * "Debugging"):
 *     directory <prefix>/share/orvalk/gdb
 *     add-auto-load-safe-path <prefix>/share/orvalk/gdb
 * Without those lines gdb only notes the missing script; the program is
 * unchanged. The section is mergeable: two ports' entries become one.
 *
 * The ports' link interface names orvalk_gdb_auto_load as undefined, so the
 * linker takes this member of the archive though nothing calls into it.
 */
__asm__(".pushsection \".debug_gdb_scripts\", \"MS\", @progbits, 1\n"
        ".byte 1\n" /* a Python script file, by name */
        ".asciz \"orvalk.py\"\n"
        ".popsection\n");

extern const char orvalk_gdb_auto_load;
const char orvalk_gdb_auto_load = 1;
