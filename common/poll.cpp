// SPDX-License-Identifier: BSD-2-Clause
#include "poll.h"

#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Opens a tracer's perf buffer and decides after a poll whether its loop goes on. The signal
// handler only sets a flag, which poll_ends_loop weighs with the poll's result and output_errno.
volatile sig_atomic_t stop_signal_seen = 0;

void begin_polling()
{
	stop_signal_seen = 0;
}

bool poll_ends_loop(int result, int *err)
{
	// An interrupted wait is a normal end, so nothing is printed; *err is 0 unless a write failed
	// earlier, e.g. -28 after ENOSPC.
	if (result == -EINTR) {
		*err = -output_errno;
		return true;
	}
	if (result < 0) {
		// If this write fails too, output_failed records it, but the poll's error is still the one
		// returned.
		if (printf("Error polling perf buffer: %d\n", result) < 0)
			output_failed();
		*err = result;
		return true;
	}
	// Lines that can't be written end the run as a failed poll does.
	*err = -output_errno;
	return output_errno != 0 || stop_signal_seen != 0;
}

int install_sig_int()
{
	if (signal(SIGINT, sig_int) == SIG_ERR) {
		fprintf(stderr, "can't set signal handler: %s\n", strerror(errno));
		return -1;
	}
	return 0;
}

void report_lost_records(void *ctx, int cpu, __u64 count)
{
	(void)ctx;
	fprintf(stderr, "Lost %llu records on CPU %d\n", (unsigned long long)count, cpu);
}

struct perf_buffer *open_perf_buffer(const struct bpf_map *perf, perf_buffer_sample_fn sample_fn)
{
	struct perf_buffer *pb = perf_buffer__new(bpf_map__fd(perf), 8, sample_fn,
	                                          report_lost_records, nullptr, nullptr);
	// Depending on its error mode, libbpf signals failure by NULL or by an error encoded in the
	// pointer; both become nullptr here.
	if (!pb || libbpf_get_error(pb)) {
		fprintf(stderr, "Failed to create perf buffer\n");
		return nullptr;
	}
	return pb;
}
