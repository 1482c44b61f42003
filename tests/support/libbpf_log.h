// SPDX-License-Identifier: BSD-2-Clause
// libbpf's messages, kept for a failing test to show or silenced. Header-only,
// so that only the tests that use it need libbpf.
#pragma once

#include <bpf/libbpf.h>

#include <cstdarg>
#include <cstdio>
#include <string>

// What libbpf said, warnings and above, since the test last cleared it.
inline std::string libbpf_log;

inline int capture_libbpf(enum libbpf_print_level level, const char *format, va_list args)
{
	if (level == LIBBPF_DEBUG)
		return 0;
	char line[1024];
	int n = vsnprintf(line, sizeof(line), format, args);
	libbpf_log += line;
	return n;
}

inline int quiet_libbpf(enum libbpf_print_level, const char *, va_list)
{
	return 0;
}
