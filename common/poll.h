// What every tracer's poll loop does with one poll's result.
#pragma once

#include <csignal>

// Set by the tracers' signal handlers. A signal that lands while a poll is
// delivering records doesn't interrupt any wait, so the loop looks here too.
extern volatile sig_atomic_t stop_signal_seen;

// Forgets signals absorbed during start-up; called as the poll loop begins.
void begin_polling();

// Tests the result of one perf_buffer__poll. Returns true when the loop must
// end, with the loop's error in *err: 0 after a signal (-EINTR, or one seen
// while records were printed), the poll's error otherwise, reported on
// standard output. A result of 0 or more leaves *err 0.
bool poll_ends_loop(int result, int *err);
