// SPDX-License-Identifier: BSD-2-Clause
#include "console.h"
#include "poll.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

// The wall clock that get_time_str_ms reads, set by each test.
static struct timeval fake_now;

// The linker's --wrap option sends references to gettimeofday to this name. C linkage keeps the
// symbol unmangled, as that lookup needs.
extern "C" int __wrap_gettimeofday(struct timeval *tv, void *tz)
{
	(void)tz;
	*tv = fake_now;
	return 0;
}

static void set_zone(const char *tz)
{
	// Changing TZ in the environment is not enough by itself: tzset makes the C library read it
	// again, so a zone left by an earlier test can't linger.
	setenv("TZ", tz, 1);
	tzset();
}

struct clock_case {
	const char *zone;
	time_t sec;
	long usec;
	const char *text;
};

// Found by GoogleTest through argument-dependent lookup and used to describe the parameter. The
// microseconds aren't zero-padded: 1000 of them print as "1767225600.1000", not as a decimal
// fraction.
void PrintTo(const clock_case &c, std::ostream *os)
{
	*os << c.zone << " " << c.sec << "." << c.usec;
}

class TimeText : public testing::TestWithParam<clock_case>
{
};

// Microseconds are cut, not rounded: 999 gives .000, and 999999 stays .999 without carrying into
// the next second.
TEST_P(TimeText, FormatsLocalTimeToTheMillisecond)
{
	const clock_case &c = GetParam();
	set_zone(c.zone);
	fake_now = {c.sec, c.usec};
	char str[30];
	// A nonzero fill lets the loop below tell bytes that were zeroed from bytes left untouched.
	memset(str, 0x55, sizeof(str));
	get_time_str_ms(str, sizeof(str));
	EXPECT_STREQ(str, c.text);
	// 10 characters of date, a space, 8 of time and 4 for the point and milliseconds.
	EXPECT_EQ(strlen(str), 23u);
	for (size_t i = strlen(str); i < sizeof(str); i++)
		EXPECT_EQ(str[i], 0) << "byte " << i;
}

// 1767225600 is 2026-01-01 00:00:00 UTC; JST-9 is nine hours ahead.
INSTANTIATE_TEST_SUITE_P(
    Clock, TimeText,
    testing::Values(clock_case{"UTC0", 1767225600, 999999, "2026-01-01 00:00:00.999"},
                    clock_case{"UTC0", 1767225600, 0, "2026-01-01 00:00:00.000"},
                    clock_case{"UTC0", 1767225600, 999, "2026-01-01 00:00:00.000"},
                    clock_case{"UTC0", 1767225600, 1000, "2026-01-01 00:00:00.001"},
                    clock_case{"UTC0", 0, 0, "1970-01-01 00:00:00.000"},
                    clock_case{"UTC0", 1767225600 - 1, 999999, "2025-12-31 23:59:59.999"},
                    clock_case{"JST-9", 1767225600, 999999, "2026-01-01 09:00:00.999"},
                    clock_case{"JST-9", 1767225600 - 9 * 3600, 5000, "2026-01-01 00:00:00.005"},
                    clock_case{"JST-9", 1767225600 + 6 * 3600 + 30 * 60 + 7, 123456,
                               "2026-01-01 15:30:07.123"}));

TEST(TimeTextBounds, NeverWritesPastLen)
{
	set_zone("UTC0");
	fake_now = {1767225600, 0};
	char str[16];
	memset(str, 'x', sizeof(str));
	// A length of 10 leaves room for nine characters and the terminator at index 9, so the fill
	// must survive from index 10 on.
	get_time_str_ms(str, 10);
	EXPECT_STREQ(str, "2026-01-0");
	for (size_t i = 10; i < sizeof(str); i++)
		EXPECT_EQ(str[i], 'x') << "byte " << i;

	memset(str, 'x', sizeof(str));
	// With no room at all, not even a terminator may be written.
	get_time_str_ms(str, 0);
	EXPECT_EQ(str[0], 'x');
}

TEST(TimeTextBounds, UnconvertibleClockGivesAFixedText)
{
	set_zone("UTC0");
	fake_now = {LLONG_MAX, 0}; // far beyond what struct tm's int year holds
	char str[30];
	memset(str, 0x55, sizeof(str));
	get_time_str_ms(str, sizeof(str));
	EXPECT_STREQ(str, unknown_time_text);
}

// Runs libbpf_print_fn as libbpf would, with standard error sent to a file.
static int call_print(enum libbpf_print_level level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	int n = libbpf_print_fn(level, format, args);
	va_end(args);
	return n;
}

TEST(PrintCallback, WritesEveryLevelByteForByte)
{
	char path[] = "/tmp/print_fn.XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	// Text already buffered must reach the real standard error before descriptor 2 is redirected,
	// or it would land in the file.
	fflush(stderr);
	int saved = dup(2);
	dup2(fd, 2);
	int debug = call_print(LIBBPF_DEBUG, "libbpf: %s %d\n", "debug", 7);
	int warn = call_print(LIBBPF_WARN, "libbpf: %s %d\n", "warn", 42);
	int info = call_print(LIBBPF_INFO, "no newline %c", '!');
	// Flushed while descriptor 2 still names the file, for the same reason in reverse.
	fflush(stderr);
	dup2(saved, 2);
	close(saved);

	char buf[256] = {};
	// pread starts at offset 0 although the writes moved the file offset; the byte held back keeps
	// buf terminated.
	ASSERT_GT(pread(fd, buf, sizeof(buf) - 1, 0), 0);
	close(fd);
	unlink(path);
	EXPECT_STREQ(buf, "libbpf: debug 7\nlibbpf: warn 42\nno newline !");
	// The results are character counts, newline included: 8 for "libbpf: ", 7 for "debug 7" and 1
	// for the newline.
	EXPECT_EQ(debug, 16);
	EXPECT_EQ(warn, 16);
	EXPECT_EQ(info, 12);
}

struct poll_case {
	int result;
	bool signal_seen;
	bool ends;
	int err;
	const char *printed;
};

void PrintTo(const poll_case &c, std::ostream *os)
{
	*os << "result " << c.result << (c.signal_seen ? " after a signal" : "");
}

class PollResult : public testing::TestWithParam<poll_case>
{
};

TEST_P(PollResult, DecidesTheLoop)
{
	const poll_case &c = GetParam();
	stop_signal_seen = c.signal_seen;
	// No case expects this value, so a call that leaves err unset fails even where 0 is expected.
	int err = 12345;
	testing::internal::CaptureStdout();
	bool ends = poll_ends_loop(c.result, &err);
	fflush(stdout);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(ends, c.ends);
	EXPECT_EQ(err, c.err);
	EXPECT_EQ(out, c.printed);
	// The flag is global and would otherwise leak into later tests. The checks above are
	// non-fatal, so this line is reached even when they fail.
	stop_signal_seen = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Results, PollResult,
    testing::Values(poll_case{0, false, false, 0, ""}, poll_case{5, false, false, 0, ""},
                    poll_case{-EINTR, false, true, 0, ""},
                    poll_case{-1, false, true, -1, "Error polling perf buffer: -1\n"},
                    poll_case{-EBADF, false, true, -EBADF, "Error polling perf buffer: -9\n"},
                    // A signal seen while records were printed ends the loop cleanly...
                    poll_case{3, true, true, 0, ""},
                    // ...but a real error is still reported as one.
                    poll_case{-1, true, true, -1, "Error polling perf buffer: -1\n"}));

TEST(SignalFlag, SigIntRecordsAndPollingStartForgets)
{
	// Cleared first, so that a nonzero flag can only come from the direct call to sig_int.
	stop_signal_seen = 0;
	sig_int(SIGINT);
	EXPECT_NE(stop_signal_seen, 0);
	begin_polling();
	EXPECT_EQ(stop_signal_seen, 0);
}

// A five-digit year makes the text 24 characters, one more than usual, and 7000 microseconds must
// still come out as .007.
TEST(TimeTextBounds, YearIsPrintedInFull)
{
	set_zone("UTC0");
	fake_now = {253402300800, 7000}; // 10000-01-01 00:00:00 UTC
	char str[30];
	get_time_str_ms(str, sizeof(str));
	EXPECT_STREQ(str, "10000-01-01 00:00:00.007");
}
