// SPDX-License-Identifier: BSD-2-Clause
#include "console.h"

#include "poll.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

int libbpf_print_fn(enum libbpf_print_level level, const char *format, va_list args)
{
	(void)level;
	return vfprintf(stderr, format, args);
}

void sig_int(int signo)
{
	(void)signo;
	stop_signal_seen = 1;
}

// Writes v in decimal, at least width digits with leading zeros; returns the
// end. snprintf costs more than the rest of an event line together.
static char *put_decimal(char *p, long long v, int width)
{
	char digits[24];
	int n = 0;
	unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
	do {
		digits[n++] = (char)('0' + u % 10);
		u /= 10;
	} while (u);
	while (n < width)
		digits[n++] = '0';
	if (v < 0)
		*p++ = '-';
	while (n)
		*p++ = digits[--n];
	return p;
}

void get_time_str_ms(char *time_str, int len)
{
	if (len <= 0)
		return;
	memset(time_str, 0, (size_t)len);

	struct timeval tv;
	struct tm tm;
	gettimeofday(&tv, nullptr);
	// localtime_r, unlike localtime, doesn't stat the zone file on every call.
	if (!localtime_r(&tv.tv_sec, &tm)) {
		snprintf(time_str, (size_t)len, "%s", unknown_time_text);
		return;
	}
	// "%d-%02d-%02d %02d:%02d:%02d.%03ld", by hand.
	char text[64];
	char *p = put_decimal(text, (long long)tm.tm_year + 1900, 1);
	*p++ = '-';
	p = put_decimal(p, tm.tm_mon + 1, 2);
	*p++ = '-';
	p = put_decimal(p, tm.tm_mday, 2);
	*p++ = ' ';
	p = put_decimal(p, tm.tm_hour, 2);
	*p++ = ':';
	p = put_decimal(p, tm.tm_min, 2);
	*p++ = ':';
	p = put_decimal(p, tm.tm_sec, 2);
	*p++ = '.';
	p = put_decimal(p, (long)tv.tv_usec / 1000, 3);
	size_t n = std::min((size_t)(p - text), (size_t)len - 1);
	memcpy(time_str, text, n);
	time_str[n] = '\0';
}

void guard_standard_streams()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		// The lowest free descriptors: fd itself for the read end, since
		// the ones below it are open by now.
		int ends[2];
		if (pipe(ends) != 0)
			continue;
		close(ends[1]);
		if (ends[0] != fd) {
			dup2(ends[0], fd);
			close(ends[0]);
		}
	}
}

int output_errno = 0;

void output_failed()
{
	if (output_errno)
		return;
	output_errno = errno ? errno : EIO;
	fprintf(stderr, "Failed to write to standard output: %s\n", strerror(output_errno));
}

int finish_output(int err)
{
	if (fflush(stdout) != 0 || ferror(stdout))
		output_failed();
	if (err)
		return err;
	return -output_errno;
}
