// Console helpers shared by the tracers: libbpf's log callback, the SIGINT
// handler and the millisecond wall-clock text of the event lines.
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
