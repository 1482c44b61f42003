// SPDX-License-Identifier: GPL-2.0-only
/* One record per context switch: the thread leaving the CPU, the thread
 * taking it, the time and the outgoing thread's command name. */
#include <stddef.h>
#include <linux/bpf.h>
#include "kernel_types.h"
#include <bpf/bpf_helpers.h>

#define PID_SLOTS 8192

struct pid_data {
	u64 prev_pid;
	u64 time;
	u64 next_pid;
	char comm[16];
};

_Static_assert(sizeof(struct pid_data) == 40, "pid_data is 40 bytes");
_Static_assert(offsetof(struct pid_data, time) == 8, "time at 8");
_Static_assert(offsetof(struct pid_data, next_pid) == 16, "next_pid at 16");
_Static_assert(offsetof(struct pid_data, comm) == 24, "comm at 24");

char LICENSE[] SEC("license") = "GPL";

struct {
	__uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
	__type(key, int);
	__type(value, int);
} perf SEC(".maps");

/* No instruction uses it, yet it is part of the object's interface: map
 * listings show it beside perf. A global with external linkage is never
 * dropped by the compiler; "used" says so to the reader as well. */
struct {
	__uint(type, BPF_MAP_TYPE_ARRAY);
	__uint(max_entries, PID_SLOTS);
	__type(key, int);
	__type(value, struct pid_data);
} pid_map SEC(".maps") __attribute__((used));

SEC("tracepoint/sched/sched_switch")
int trace_sched_switch(struct trace_event_raw_sched_switch *ctx)
{
	/* Plain loads from the context: the type's preserve_access_index makes
	 * clang emit field-offset relocations, so they follow the running
	 * kernel's layout. The casts sign-extend pid_t as the record wants. */
	u64 myprev_pid = (u64)(long long)ctx->prev_pid;
	u64 mynext_pid = (u64)(long long)ctx->next_pid;
	u64 ts = bpf_ktime_get_ns();

	if (!bpf_get_current_task())
		return 0;

	struct pid_data mydata = {};
	mydata.prev_pid = myprev_pid;
	mydata.next_pid = mynext_pid;
	mydata.time = ts;
	bpf_get_current_comm(mydata.comm, sizeof(mydata.comm));
	bpf_perf_event_output(ctx, &perf, BPF_F_CURRENT_CPU, &mydata, sizeof(mydata));
	return 0;
}
