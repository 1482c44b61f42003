// SPDX-License-Identifier: BSD-2-Clause
// The user-side cost of one printed line: the tracer's own record callback,
// taken from its unmodified source (compiled with main renamed), against a
// bare snprintf of the same line into memory.
//
// The tracer's main runs once with libbpf's skeleton calls answered by stubs
// (-Wl,--wrap); its perf_buffer__new hands us the callback and fails, so main
// returns without touching the kernel. The same callback, with its printf
// and time text redirected (also by --wrap), is the bare reference: the same
// format and arguments, formatted by vsnprintf into a buffer.
//
// Built per tracer with TRACER_NAME, TRACER_MAIN, RECORD_SIZE and
// RECORD_OF_<tracer> defined.
// Prints ROW lines for bench/run on the descriptor that was standard output
// before it went to /dev/null for the measurement.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <bpf/libbpf.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(RECORD_OF_swapscope)
#include "sched_switch_data.h"
#endif

// The tracer's main, renamed; whichever of the two forms it has.
int TRACER_MAIN(int argc, char **argv) __attribute__((weak));
int TRACER_MAIN() __attribute__((weak));

namespace
{
perf_buffer_sample_fn callback;
enum class mode { real, bare } printing = mode::real;
char bare_line[512];
char bare_time[32];
unsigned long bare_calls;
} // namespace

extern "C" {
int __wrap_bpf_object__open_skeleton(struct bpf_object_skeleton *,
                                     const struct bpf_object_open_opts *)
{
	return 0;
}
int __wrap_bpf_object__load_skeleton(struct bpf_object_skeleton *)
{
	return 0;
}
int __wrap_bpf_object__attach_skeleton(struct bpf_object_skeleton *)
{
	return 0;
}
void __real_bpf_object__destroy_skeleton(struct bpf_object_skeleton *s);
void __wrap_bpf_object__destroy_skeleton(struct bpf_object_skeleton *s)
{
	__real_bpf_object__destroy_skeleton(s);
}
struct perf_buffer *__wrap_perf_buffer__new(int, size_t, perf_buffer_sample_fn sample_cb,
                                            perf_buffer_lost_fn, void *,
                                            const struct perf_buffer_opts *)
{
	callback = sample_cb;
	errno = ENOTSUP;
	return nullptr;
}
int __wrap_perf_buffer__poll(struct perf_buffer *, int)
{
	return -EINTR;
}
void __wrap_perf_buffer__free(struct perf_buffer *)
{
}

// The line goes to stdout, or, for the bare reference, into memory.
static int print_line(const char *format, va_list ap)
{
	if (printing == mode::bare) {
		bare_calls++;
		return vsnprintf(bare_line, sizeof(bare_line), format, ap);
	}
	return vprintf(format, ap);
}

int __wrap_printf(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int n = print_line(format, ap);
	va_end(ap);
	return n;
}
int __wrap___printf_chk(int, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int n = print_line(format, ap);
	va_end(ap);
	return n;
}

// get_time_str_ms(char *, int), by its C++ name.
void __real__Z15get_time_str_msPci(char *s, int len);
void __wrap__Z15get_time_str_msPci(char *s, int len)
{
	if (printing == mode::bare) {
		size_t n = std::min(strlen(bare_time) + 1, (size_t)len);
		memcpy(s, bare_time, n);
		s[n - 1] = 0;
		return;
	}
	__real__Z15get_time_str_msPci(s, len);
}
}

namespace
{

// A plausible record in the tracer's own layout, filled as its kernel side
// fills it.
#if defined(RECORD_OF_swapscope)
using record = sched_switch_data;
record plausible_record()
{
	record r{};
	r.pid = 4242;
	r.prev_pid = 4243;
	r.prev_prio = 120;
	r.prev_state = 1; // TASK_INTERRUPTIBLE: it went to sleep
	r.next_pid = 0;
	r.next_prio = 120;
	return r;
}
#elif defined(RECORD_OF_runqwait)
// runqwait's pid_data: declared in runqwait.bpf.c and runqwait.cpp alone.
struct record {
	unsigned long long pid;
	unsigned long long enter_timestamp;
	unsigned long long time;
	unsigned long long run_timestamp;
	char comm[16];
};
static_assert(offsetof(record, time) == 16 && offsetof(record, comm) == 32);
record plausible_record()
{
	record r{};
	r.pid = 4242;
	r.enter_timestamp = 1'000'000'000'000;
	r.time = 218010;
	r.run_timestamp = r.enter_timestamp + r.time;
	memcpy(r.comm, "pinger", 7);
	return r;
}
#elif defined(RECORD_OF_yieldwatch)
// yieldwatch's pid_data: declared in yieldwatch.bpf.c and yieldwatch.cpp alone.
struct record {
	unsigned long long prev_pid;
	unsigned long long time;
	unsigned long long next_pid;
	char comm[16];
};
static_assert(offsetof(record, next_pid) == 16 && offsetof(record, comm) == 24);
record plausible_record()
{
	record r{};
	r.prev_pid = 4242;
	r.time = 1'000'000'000'000;
	r.next_pid = 0;
	memcpy(r.comm, "pinger", 7);
	return r;
}
#else
#error "no sample record for this tracer"
#endif
static_assert(sizeof(record) == RECORD_SIZE, "the record bench/run sizes the floors by");

// The ring hands samples over 4 bytes past an 8-byte boundary; so do we.
struct ring_sample {
	alignas(8) unsigned char bytes[4 + sizeof(record)];
	void *data()
	{
		return bytes + 4;
	}
	ring_sample()
	{
		const record r = plausible_record();
		memset(bytes, 0, sizeof(bytes));
		memcpy(data(), &r, sizeof(r));
	}
};

ring_sample sample;

void handle_event_to_devnull(benchmark::State &state)
{
	printing = mode::real;
	for (auto _ : state)
		callback(nullptr, 0, sample.data(), RECORD_SIZE + 4);
	fflush(stdout);
	state.SetItemsProcessed(state.iterations());
}

void bare_snprintf(benchmark::State &state)
{
	printing = mode::bare;
	for (auto _ : state) {
		callback(nullptr, 0, sample.data(), RECORD_SIZE + 4);
		benchmark::DoNotOptimize(bare_line);
	}
	printing = mode::real;
	state.SetItemsProcessed(state.iterations());
}

// The part of a line that is the time text alone.
void time_text(benchmark::State &state)
{
	char s[30];
	for (auto _ : state) {
		__real__Z15get_time_str_msPci(s, sizeof(s));
		benchmark::DoNotOptimize(s);
	}
}

struct collector : benchmark::BenchmarkReporter {
	std::vector<std::pair<std::string, double>> ns;
	bool ReportContext(const Context &) override
	{
		return true;
	}
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (auto &r : runs)
			if (r.run_type == Run::RT_Iteration && !r.error_occurred)
				ns.push_back({r.benchmark_name(), r.GetAdjustedCPUTime()});
	}
};

} // namespace

int main(int argc, char **argv)
{
	// Reach the callback through the tracer's own start-up, quietly.
	int saved_err = dup(2);
	int null_fd = open("/dev/null", O_WRONLY);
	dup2(null_fd, 2);
	char prog[] = TRACER_NAME;
	char *args[] = {prog, nullptr};
	int (*with_args)(int, char **) = TRACER_MAIN;
	int (*without)() = TRACER_MAIN;
	if (with_args)
		with_args(1, args);
	else if (without)
		without();
	dup2(saved_err, 2);

	int report_fd = dup(1);
	FILE *report = fdopen(report_fd, "w");
	if (!callback) {
		fprintf(
		    report,
		    "ROW\t%s\tuser ns/line\tnot measured: perf_buffer__new not reached\t\t\t\t-\n",
		    TRACER_NAME);
		return 0;
	}

	// The line's time text as the real printer makes it, for the bare copy.
	__real__Z15get_time_str_msPci(bare_time, sizeof(bare_time));
	printing = mode::bare;
	callback(nullptr, 0, sample.data(), RECORD_SIZE + 4);
	printing = mode::real;
	bool bare_ok = bare_calls == 1;
	std::string line = bare_line;
	while (!line.empty() && line.back() == '\n')
		line.pop_back();

	// Output to /dev/null as a redirected tracer has it: block buffered.
	if (!freopen("/dev/null", "w", stdout))
		return 1;

	benchmark::RegisterBenchmark("handle_event_to_devnull", handle_event_to_devnull);
	if (bare_ok)
		benchmark::RegisterBenchmark("bare_snprintf_same_line", bare_snprintf);
	benchmark::RegisterBenchmark("time_text", time_text);
	benchmark::Initialize(&argc, argv);
	collector c;
	benchmark::RunSpecifiedBenchmarks(&c);
	benchmark::Shutdown();

	double real = 0, bare = 0, t = 0;
	for (auto &[name, ns] : c.ns) {
		if (name == "handle_event_to_devnull")
			real = ns;
		else if (name == "bare_snprintf_same_line")
			bare = ns;
		else if (name == "time_text")
			t = ns;
	}
	bool smoke = getenv("BENCH_SMOKE") != nullptr;
	if (bare_ok)
		fprintf(report,
		        "ROW\t%s\tuser ns/line (handle_event to /dev/null)\t%.0f ns\tbare snprintf "
		        "%.0f ns (time text alone %.0f ns)\t%.2fx\t<= 2x bare snprintf\t%s\n",
		        TRACER_NAME, real, bare, t, real / bare,
		        smoke              ? "-"
		        : real <= 2 * bare ? "met"
		                           : "MISSED");
	else
		fprintf(report,
		        "ROW\t%s\tuser ns/line (handle_event to /dev/null)\t%.0f ns\tbare: printer "
		        "does not print through printf\t\t<= 2x bare snprintf\t-\n",
		        TRACER_NAME, real);
	fprintf(report, "ROW\t%s\tthe line benchmarked\t%s\t\t\t\t-\n", TRACER_NAME, line.c_str());
	fclose(report);
	return 0;
}
