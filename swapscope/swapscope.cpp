// SPDX-License-Identifier: BSD-2-Clause
// swapscope: one line per context switch away from a process below 8192 (the
// process, the outgoing thread, both priorities, the outgoing state and the
// incoming thread), for up to 10000 polls. SIGINT and SIGTERM are caught from
// the start: they end the run only once it polls.
#include "console.h"
#include "poll.h"
#include "sched_switch_data.h"
#include "swapscope.skel.h"

#include <bpf/libbpf.h>
#include <csignal>
#include <cstdio>
#include <cstring>

// Records the signal as sig_int does, so that one landing while records are
// delivered ends the loop after that poll instead of being lost.
static void sig_handler(int sig)
{
	sig_int(sig);
}

static void handle_event(void *ctx, int cpu, void *data, unsigned int data_sz)
{
	(void)ctx;
	(void)cpu;
	(void)data_sz;
	// Raw samples sit 4 bytes past an 8-byte boundary in the ring: copy
	// rather than read prev_state in place.
	sched_switch_data md;
	memcpy(&md, data, sizeof(md));
	if (printf("pid->%8u  prev_pid->%8u  prev_prio->%5u prev_stata->%5lu   next_pid->%8u   "
	           "next_prio->%5u \n",
	           (unsigned)md.pid, (unsigned)md.prev_pid, (unsigned)md.prev_prio,
	           (unsigned long)md.prev_state, (unsigned)md.next_pid, (unsigned)md.next_prio) < 0)
		output_failed();
}

int main()
{
	struct swapscope_bpf *skel;
	struct perf_buffer *pb = nullptr;
	int err;

	guard_standard_streams();
	libbpf_set_print(libbpf_print_fn);

	// Neither signal may end the start-up; what they record is forgotten
	// when the poll loop begins.
	signal(SIGINT, sig_handler);
	signal(SIGTERM, sig_handler);

	skel = swapscope_bpf__open_and_load();
	if (!skel) {
		fprintf(stderr, "Failed to open BPF skeleton\n");
		return 1;
	}

	err = swapscope_bpf__attach(skel);
	if (err) {
		fprintf(stderr, "Failed to attach BPF skeleton\n");
		goto cleanup;
	}

	err = install_sig_int();
	if (err)
		goto cleanup;

	pb = open_perf_buffer(skel->maps.perf, handle_event);
	if (!pb) {
		err = -1;
		goto cleanup;
	}

	begin_polling();
	for (int i = 10000; i > 0;) {
		i--;
		if (poll_ends_loop(perf_buffer__poll(pb, 100), &err))
			break;
	}

cleanup:
	perf_buffer__free(pb);
	swapscope_bpf__destroy(skel);
	return -finish_output(err);
}
