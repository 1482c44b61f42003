// SPDX-License-Identifier: BSD-2-Clause
// What every tracer's start-up and poll loop share.
#pragma once

#include <bpf/libbpf.h>
#include <csignal>

// Set by the tracers' signal handlers. A signal that lands while a poll is
// delivering records doesn't interrupt any wait, so the loop looks here too.
extern volatile sig_atomic_t stop_signal_seen;

// Forgets signals absorbed during start-up; called as the poll loop begins.
void begin_polling();

// Tests the result of one perf_buffer__poll. Returns true when the loop must
// end, with the loop's error in *err: the poll's error, reported on standard
// output; else the negated errno of a failed write to standard output (see
// output_failed); else 0 after a signal (-EINTR, or one seen while records
// were printed). A result of 0 or more with nothing failed leaves *err 0.
bool poll_ends_loop(int result, int *err);

// Installs sig_int for SIGINT. On failure says so on standard error and
// returns -1, else 0.
int install_sig_int();

// The perf buffer's lost-sample callback: one line on standard error for
// each notice of records the kernel dropped from a CPU's full ring.
void report_lost_records(void *ctx, int cpu, __u64 count);

// The perf buffer on the map perf: 8 pages a CPU, sample_fn once per record,
// report_lost_records for each loss notice. On failure says so on standard
// error and returns NULL.
struct perf_buffer *open_perf_buffer(const struct bpf_map *perf, perf_buffer_sample_fn sample_fn);
