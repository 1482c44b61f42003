// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
/* The 32-byte record that swapscope's kernel side sends for a context switch
 * and its user side prints: one declaration for both compilers. pid_t, int
 * and long are 32, 32 and 64 bits wide on the BPF target and on x86-64 alike;
 * the asserts below hold both sides to that. */
#ifndef SWAPSCOPE_SCHED_SWITCH_DATA_H
#define SWAPSCOPE_SCHED_SWITCH_DATA_H

#ifdef __bpf__
#include "kernel_types.h"
#else
#include <sys/types.h>
#endif
#include <stddef.h>

struct sched_switch_data {
	pid_t pid;      /* process ID of the outgoing task: its slot's index */
	pid_t prev_pid; /* thread ID of the outgoing task */
	int prev_prio;
	/* 4 bytes of padding: the kernel side never writes them */
	long prev_state;
	pid_t next_pid; /* thread ID of the incoming task */
	int next_prio;
};

#ifdef __cplusplus
#define SCHED_SWITCH_DATA_ASSERT static_assert
#else
#define SCHED_SWITCH_DATA_ASSERT _Static_assert
#endif

SCHED_SWITCH_DATA_ASSERT(sizeof(pid_t) == 4 && sizeof(int) == 4 && sizeof(long) == 8,
                         "fixed widths on both sides");
SCHED_SWITCH_DATA_ASSERT(sizeof(struct sched_switch_data) == 32, "sched_switch_data is 32 bytes");
SCHED_SWITCH_DATA_ASSERT(offsetof(struct sched_switch_data, pid) == 0, "pid at 0");
SCHED_SWITCH_DATA_ASSERT(offsetof(struct sched_switch_data, prev_pid) == 4, "prev_pid at 4");
SCHED_SWITCH_DATA_ASSERT(offsetof(struct sched_switch_data, prev_prio) == 8, "prev_prio at 8");
SCHED_SWITCH_DATA_ASSERT(offsetof(struct sched_switch_data, prev_state) == 16, "prev_state at 16");
SCHED_SWITCH_DATA_ASSERT(offsetof(struct sched_switch_data, next_pid) == 24, "next_pid at 24");
SCHED_SWITCH_DATA_ASSERT(offsetof(struct sched_switch_data, next_prio) == 28, "next_prio at 28");

#undef SCHED_SWITCH_DATA_ASSERT

#endif
