/*
 * demo_load.h - the demonstration's task load without its screen, for the
 * benchmarks that measure timing under it: three senders post a text through
 * a message queue every 500 ms to a receiver that takes one per 100 ms, a
 * clock task formats the local date and time every 500 ms, one task only
 * sleeps 100 ms at a time, and a start task formats the kernel's figures once
 * a second. Same priorities as the demonstration (10 to 16). What the
 * demonstration writes to its terminal is formatted into buffers instead.
 */
#ifndef ORVALK_BENCH_DEMO_LOAD_H
#define ORVALK_BENCH_DEMO_LOAD_H

namespace bench {

// Creates the load's tasks. After OSInit, before or after OSStart.
void create_demo_load();

} // namespace bench

#endif // ORVALK_BENCH_DEMO_LOAD_H
