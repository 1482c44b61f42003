// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
/* Kernel types that the BPF sources use, kept here so that a build never
 * depends on the build machine's running kernel. Field reads of tracepoint
 * records are relocated at load time (CO-RE), so only names and types need
 * to agree with the running kernel; pt_regs is never read. */
#ifndef KERNEL_TYPES_H
#define KERNEL_TYPES_H

#include <linux/types.h>

typedef __u64 u64;
typedef __u32 u32;

/* x86-64 register set as the kernel saves it on entry. */
struct pt_regs {
	unsigned long r15;
	unsigned long r14;
	unsigned long r13;
	unsigned long r12;
	unsigned long bp;
	unsigned long bx;
	unsigned long r11;
	unsigned long r10;
	unsigned long r9;
	unsigned long r8;
	unsigned long ax;
	unsigned long cx;
	unsigned long dx;
	unsigned long si;
	unsigned long di;
	unsigned long orig_ax;
	unsigned long ip;
	unsigned long cs;
	unsigned long flags;
	unsigned long sp;
	unsigned long ss;
};

_Static_assert(sizeof(struct pt_regs) == 168, "pt_regs is 21 registers");

typedef __kernel_pid_t pid_t;

#if defined(__bpf__)
#define KERNEL_RELOCATABLE __attribute__((preserve_access_index))
#else
#define KERNEL_RELOCATABLE
#endif

/* The record of the sched_switch tracepoint. Reads of its fields are
 * relocated to the running kernel's layout. */
struct trace_entry {
	unsigned short type;
	unsigned char flags;
	unsigned char preempt_count;
	int pid;
} KERNEL_RELOCATABLE;

struct trace_event_raw_sched_switch {
	struct trace_entry ent;
	char prev_comm[16];
	pid_t prev_pid;
	int prev_prio;
	long prev_state;
	char next_comm[16];
	pid_t next_pid;
	int next_prio;
	char __data[];
} KERNEL_RELOCATABLE;

#endif
