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

#endif
