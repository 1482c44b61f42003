#include "console.h"

#include "poll.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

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
	snprintf(time_str, (size_t)len, "%d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900,
	         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
	         (long)tv.tv_usec / 1000);
}
