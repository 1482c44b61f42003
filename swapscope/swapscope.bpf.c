// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
/* Every context switch away from a process below 8192: the process, the
 * outgoing thread, both priorities, the outgoing state and the incoming
 * thread, from the sched_switch tracepoint. */
#include <linux/bpf.h>
#include "kernel_types.h"
#include <bpf/bpf_helpers.h>
#include "sched_switch_data.h"

#define PID_SLOTS 8192

struct {
	__uint(type, BPF_MAP_TYPE_ARRAY);
	__uint(max_entries, PID_SLOTS);
	__type(key, int);
	__type(value, struct sched_switch_data);
} sched_switch_map SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
	__type(key, int);
	__type(value, int);
} perf SEC(".maps");

char LICENSE[] SEC("license") = "Dual BSD/GPL";

/*
 * A slot is shared by every thread of its process, and slot 0 by the idle
 * tasks of all CPUs, so two CPUs may be here for one slot at once. The record
 * is therefore built whole on this run's own stack and sent from there: no
 * other CPU can touch it between the loads and the send. The slot then gets
 * the same values, field by field, so that it keeps the last switch's record;
 * its padding is never written.
 */
SEC("tp/sched/sched_switch")
int myprog(struct trace_event_raw_sched_switch *ctx)
{
	pid_t pid = bpf_get_current_pid_tgid() >> 32;
	struct sched_switch_data *slot;
	struct sched_switch_data rec;

	slot = bpf_map_lookup_elem(&sched_switch_map, &pid);
	if (!slot)
		return 0; /* no slot for IDs of 8192 and above */
	if (!bpf_get_current_task())
		return 0;

	/* Zeroed first: the padding goes to user space too. */
	__builtin_memset(&rec, 0, sizeof(rec));
	rec.pid = bpf_get_current_pid_tgid() >> 32;
	rec.prev_pid = ctx->prev_pid;
	rec.prev_prio = ctx->prev_prio;
	rec.prev_state = ctx->prev_state;
	rec.next_pid = ctx->next_pid;
	rec.next_prio = ctx->next_prio;

	slot->pid = rec.pid;
	slot->prev_pid = rec.prev_pid;
	slot->prev_prio = rec.prev_prio;
	slot->prev_state = rec.prev_state;
	slot->next_pid = rec.next_pid;
	slot->next_prio = rec.next_prio;

	bpf_perf_event_output(ctx, &perf, BPF_F_CURRENT_CPU, &rec, sizeof(rec));
	return 0;
}
