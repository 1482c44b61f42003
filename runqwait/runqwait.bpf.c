// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
/* Enqueue-to-dequeue latency per process, from kprobes on the fair class. */
#include <stddef.h>
#include <linux/bpf.h>
#include "kernel_types.h"
#include <bpf/bpf_helpers.h>

#define PID_SLOTS 8192

struct pid_data {
	u64 pid;
	u64 enter_timestamp;
	u64 time;
	u64 run_timestamp;
	char comm[16];
};

_Static_assert(sizeof(struct pid_data) == 48, "pid_data is 48 bytes");
_Static_assert(offsetof(struct pid_data, enter_timestamp) == 8, "enter_timestamp at 8");
_Static_assert(offsetof(struct pid_data, time) == 16, "time at 16");
_Static_assert(offsetof(struct pid_data, run_timestamp) == 24, "run_timestamp at 24");
_Static_assert(offsetof(struct pid_data, comm) == 32, "comm at 32");

struct {
	__uint(type, BPF_MAP_TYPE_ARRAY);
	__uint(max_entries, PID_SLOTS);
	__type(key, int);
	__type(value, struct pid_data);
} pid_map SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
	__type(key, int);
	__type(value, int);
} perf SEC(".maps");

char LICENSE[] SEC("license") = "Dual BSD/GPL";

/*
 * A slot is either empty (all zero) or stamped (only enter_timestamp set).
 * Threads of one process share a slot and may hit these probes on several
 * CPUs at once, so the stamp moves in and out with atomic exchanges: one
 * stamp yields at most one record, and the record is assembled on the stack
 * from that stamp alone, never from a slot another CPU is rewriting.
 */

SEC("kprobe/enqueue_task_fair")
int kprobe_enqueue_task_fair(struct pt_regs *ctx)
{
	u64 pid = bpf_get_current_pid_tgid() >> 32;
	u64 now = bpf_ktime_get_ns();
	struct pid_data *slot;

	(void)ctx;
	/* The int key reads the low half of pid, which holds the whole ID. */
	slot = bpf_map_lookup_elem(&pid_map, &pid);
	if (!slot)
		return 0; /* no slot for IDs of 8192 and above */
	__sync_lock_test_and_set(&slot->enter_timestamp, now);
	return 0;
}

SEC("kprobe/dequeue_task_fair")
int kprobe_dequeue_task_fair(struct pt_regs *ctx)
{
	u64 pid = bpf_get_current_pid_tgid() >> 32;
	struct pid_data *slot;
	struct pid_data record = {};
	u64 enter, ts;

	slot = bpf_map_lookup_elem(&pid_map, &pid);
	if (!slot)
		return 0;
	/* Claiming the stamp empties the slot. */
	enter = __sync_lock_test_and_set(&slot->enter_timestamp, 0);
	if (!enter)
		return 0;
	/* Read after the claim, the clock is never behind the stamp: time can't wrap. */
	ts = bpf_ktime_get_ns();

	record.pid = pid;
	bpf_get_current_comm(record.comm, sizeof(record.comm));
	record.enter_timestamp = enter;
	record.run_timestamp = ts;
	record.time = ts - enter;
	bpf_perf_event_output(ctx, &perf, BPF_F_CURRENT_CPU, &record, sizeof(record));
	return 0;
}
