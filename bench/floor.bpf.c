// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
/* The floors the tracers' kernel-side cost is compared with: on each attach
 * point the tracers use, a program that only returns 0 and, for each record
 * size from 8 to 128 bytes, one that only sends a zeroed record of that size
 * through a perf event array. The driver loads just the ones it needs. */
#include <linux/bpf.h>
#include "kernel_types.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "Dual BSD/GPL";

struct {
	__uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
	__type(key, int);
	__type(value, int);
} floor_perf SEC(".maps");

#define EMPTY(point, sec)                                                                          \
	SEC(sec) int fl_##point##_e(void *ctx)                                                     \
	{                                                                                          \
		(void)ctx;                                                                         \
		return 0;                                                                          \
	}

#define SEND(point, sec, size)                                                                     \
	SEC(sec) int fl_##point##_s##size(void *ctx)                                               \
	{                                                                                          \
		char record[size] = {};                                                            \
		bpf_perf_event_output(ctx, &floor_perf, BPF_F_CURRENT_CPU, record, size);          \
		return 0;                                                                          \
	}

#define POINT(point, sec)                                                                          \
	EMPTY(point, sec)                                                                          \
	SEND(point, sec, 8)                                                                        \
	SEND(point, sec, 16)                                                                       \
	SEND(point, sec, 24)                                                                       \
	SEND(point, sec, 32)                                                                       \
	SEND(point, sec, 40)                                                                       \
	SEND(point, sec, 48)                                                                       \
	SEND(point, sec, 56)                                                                       \
	SEND(point, sec, 64)                                                                       \
	SEND(point, sec, 72)                                                                       \
	SEND(point, sec, 80)                                                                       \
	SEND(point, sec, 88)                                                                       \
	SEND(point, sec, 96)                                                                       \
	SEND(point, sec, 104)                                                                      \
	SEND(point, sec, 112)                                                                      \
	SEND(point, sec, 120)                                                                      \
	SEND(point, sec, 128)

/* The point names are the driver's: tp, btf and raw are the sched_switch
 * tracepoint as a classic, BTF-typed and raw tracepoint; enq and deq the
 * kprobes on the fair class. */
POINT(tp, "tracepoint/sched/sched_switch")
POINT(btf, "tp_btf/sched_switch")
POINT(raw, "raw_tp/sched_switch")
POINT(enq, "kprobe/enqueue_task_fair")
POINT(deq, "kprobe/dequeue_task_fair")
