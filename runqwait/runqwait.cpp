// SPDX-License-Identifier: BSD-2-Clause
// runqwait: nanoseconds from a process's latest enqueue on a fair run queue
// to its next dequeue, one line per record, for up to 100 polls.
#include "console.h"
#include "poll.h"
#include "runqwait.skel.h"

#include <bpf/libbpf.h>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

// The kernel side's pid_data, field for field.
struct mydata_t {
	unsigned long long pid;
	unsigned long long enter_timestamp;
	unsigned long long time;
	unsigned long long run_timestamp;
	char comm[16];
};

static_assert(sizeof(mydata_t) == 48);
static_assert(offsetof(mydata_t, enter_timestamp) == 8);
static_assert(offsetof(mydata_t, time) == 16);
static_assert(offsetof(mydata_t, run_timestamp) == 24);
static_assert(offsetof(mydata_t, comm) == 32);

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
	if (printf("[%-8s]  The pid:%-5llu latency-time is %5llu  ns   comm -> %-3.16s\n", str,
	           md.pid, md.time, md.comm) < 0)
		output_failed();
}

int main(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	struct runqwait_bpf *skel;
	struct perf_buffer *pb = nullptr;
	int err;

	guard_standard_streams();
	libbpf_set_print(libbpf_print_fn);

	skel = runqwait_bpf__open_and_load();
	if (!skel) {
		fprintf(stderr, "Failed to open BPF skeleton\n");
		return 1;
	}

	err = runqwait_bpf__attach(skel);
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
	for (int k = 100; k-- > 0;)
		if (poll_ends_loop(perf_buffer__poll(pb, 100), &err))
			break;

cleanup:
	perf_buffer__free(pb);
	runqwait_bpf__destroy(skel);
	return -finish_output(err);
}
