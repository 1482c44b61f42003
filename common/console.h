// SPDX-License-Identifier: BSD-2-Clause
// Console helpers shared by the tracers: libbpf's log callback, the SIGINT
// handler, the millisecond wall-clock text of the event lines and the
// account of standard output's writes.
#pragma once

#include <bpf/libbpf.h>
#include <csignal>
#include <cstdarg>

// Writes every libbpf message, at every level, to standard error unchanged.
int libbpf_print_fn(enum libbpf_print_level level, const char *format, va_list args);

// Only records that the signal came (see stop_signal_seen).
void sig_int(int signo);

// Local time "YYYY-MM-DD hh:mm:ss.mmm" in time_str, never writing past len
// bytes; the first len bytes are cleared first. A clock that can't be turned
// into calendar time gives unknown_time_text.
void get_time_str_ms(char *time_str, int len);

inline constexpr char unknown_time_text[] = "unknown time";

// Run first in main: a closed standard descriptor (0, 1 or 2) is taken by
// the read end of a pipe whose write end is closed. Otherwise the first
// descriptor libbpf opens (a BPF object, the epoll instance) would land on
// it, and lines meant for standard output would go into that; now each
// write to it fails with EBADF, which is reported like any failed write.
void guard_standard_streams();

// The first failed write to standard output, as a positive errno; 0 while
// every line has got out.
extern int output_errno;

// Called when a printf to standard output returned a negative value, with
// errno still its cause. The first call says so on standard error; later
// ones add nothing.
void output_failed();

// Flushes standard output at the end of a run and returns the run's error:
// err when it already is one, else the negated errno of a failed write (at
// this flush or before it), else 0.
int finish_output(int err);
