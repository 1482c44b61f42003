// SPDX-License-Identifier: BSD-2-Clause
// yieldwatch: one line per context switch on every CPU, the outgoing thread
// with its name and the thread that took its CPU, until SIGINT.
#include "console.h"
#include "poll.h"
#include "yieldwatch.skel.h"

#include <bpf/libbpf.h>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

// The kernel side's pid_data, field for field.
struct mydata_t {
	unsigned long long prev_pid;
	unsigned long long time;
	unsigned long long next_pid;
	char comm[16];
};

static_assert(sizeof(mydata_t) == 40);
static_assert(offsetof(mydata_t, time) == 8);
static_assert(offsetof(mydata_t, next_pid) == 16);
static_assert(offsetof(mydata_t, comm) == 24);

static void handle_event(void *ctx, int cpu, void *data, unsigned int data_sz)
{
	(void)ctx;
	(void)cpu;
	(void)data_sz;
	// Raw samples sit 4 bytes past an 8-byte boundary in the ring: copy
	// rather than read 64-bit fields in place.
	mydata_t md;
	memcpy(&md, data, sizeof(md));
	char str[30];
	get_time_str_ms(str, sizeof(str));
	// The precision keeps the read inside comm even without a NUL.
	if (printf("[%-16.16s]  Process %10llu  |  preempted by Process %10llu  |  at timestamp "
	           "[%10s]\n",
	           md.comm, md.prev_pid, md.next_pid, str) < 0)
		output_failed();
}

int main(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	struct yieldwatch_bpf *skel;
	struct perf_buffer *pb = nullptr;
	int err;

	guard_standard_streams();
	libbpf_set_print(libbpf_print_fn);

	skel = yieldwatch_bpf__open_and_load();
	if (!skel) {
		fprintf(stderr, "Failed to open BPF skeleton\n");
		return 1;
	}

	err = yieldwatch_bpf__attach(skel);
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

	// No bound: only a signal or a failed poll ends the run.
	begin_polling();
	for (;;)
		if (poll_ends_loop(perf_buffer__poll(pb, 100), &err))
			break;

cleanup:
	perf_buffer__free(pb);
	yieldwatch_bpf__destroy(skel);
	return -finish_output(err);
}
