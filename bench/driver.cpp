// SPDX-License-Identifier: BSD-2-Clause
// bench_driver's entry: its command line, the helpers every part uses, and
// main, which hands the work to the suite, the combining or the BTF timer.
#include "driver.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <time.h>
#include <unistd.h>

options opt;

uint64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void sleep_s(double s)
{
	timespec ts{(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
	while (nanosleep(&ts, &ts) && errno == EINTR) {
	}
}

void note(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "bench[%s]: ", opt.name.c_str());
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
}

std::string fmt(const char *f, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, f);
	vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	return buf;
}

namespace
{

void usage()
{
	fprintf(stderr, "usage: bench_driver suite --name NAME --tracer PATH --points P[,P...] "
	                "--record-size N [--runs N] [--window S] [--events N] [--strace PATH] "
	                "[--workdir DIR] [--smoke] [--phases empty,send,null,file,strace,ready]\n"
	                "       bench_driver combine --name NAME --points P[,P...] --record-size N "
	                "< FIG lines\n"
	                "       bench_driver btf [--runs N]\n");
	exit(2);
}

std::vector<std::string> split_commas(const std::string &list)
{
	std::vector<std::string> out;
	std::stringstream ss(list);
	std::string p;
	while (std::getline(ss, p, ','))
		out.push_back(p);
	return out;
}

//   bench_driver suite --name NAME --tracer PATH --points P[,P...] --record-size N
//                      [--runs N] [--window SECONDS] [--events N] [--strace PATH]
//                      [--workdir DIR] [--smoke] [--phases PHASE[,PHASE...]]
//
// P names the attach points of the tracer's programs, as floor.bpf.c does:
// tp, btf, raw (sched_switch) and enq, deq (the fair-class kprobes). Results
// go to standard output as tab-separated ROW lines that bench/run tabulates,
// progress to standard error. Every process it starts dies with it.
void parse_options(int argc, char **argv)
{
	for (int i = 2; i < argc; i++) {
		std::string a = argv[i];
		auto val = [&]() -> std::string {
			if (i + 1 >= argc)
				usage();
			return argv[++i];
		};
		if (a == "--name")
			opt.name = val();
		else if (a == "--tracer")
			opt.tracer = val();
		else if (a == "--points") {
			for (auto &p : split_commas(val()))
				opt.points.push_back(p);
		} else if (a == "--record-size")
			opt.record_size = std::stoi(val());
		else if (a == "--runs")
			opt.runs = std::stoi(val());
		else if (a == "--window")
			opt.window = std::stod(val());
		else if (a == "--events")
			opt.events = std::stoull(val());
		else if (a == "--strace")
			opt.strace = val();
		else if (a == "--workdir")
			opt.workdir = val();
		else if (a == "--smoke")
			opt.smoke = true;
		else if (a == "--phases") {
			// Only these, and FIG lines out for "combine".
			for (auto &p : split_commas(val()))
				opt.phases.insert(p);
			opt.emit_figs = true;
		} else
			usage();
	}
}

int libbpf_warnings_only(enum libbpf_print_level level, const char *f, va_list ap)
{
	return level == LIBBPF_WARN ? vfprintf(stderr, f, ap) : 0;
}

int print_btf_parse_times()
{
	std::vector<double> v;
	for (int i = 0; i < opt.runs; i++) {
		uint64_t t0 = now_ns();
		struct btf *b = btf__load_vmlinux_btf();
		v.push_back((double)(now_ns() - t0) / 1e6);
		btf__free(b);
	}
	printf("btf parse %s\n", med_spread(v, "ms").c_str());
	return 0;
}

// The floors come in steps of 8 bytes.
void round_record_size()
{
	if (opt.record_size < 8 || opt.record_size > 128 || opt.record_size % 8)
		opt.record_size = std::clamp((opt.record_size + 7) / 8 * 8, 8, 128);
}

// The statistics stay on while the returned descriptor is open, and go off by
// themselves when the driver dies, however it dies; the same switch as
// sysctl kernel.bpf_stats_enabled=1, which is the fallback (then 0, nothing
// to close). -1 if neither works.
int enable_run_time_stats()
{
	int stats_fd = getenv("BENCH_NO_STATS") ? 0 : bpf_enable_stats(BPF_STATS_RUN_TIME);
	if (stats_fd < 0) {
		FILE *f = fopen("/proc/sys/kernel/bpf_stats_enabled", "w");
		if (!f || fputs("1", f) < 0) {
			note("can't enable BPF run-time statistics");
			return -1;
		}
		fclose(f);
		return 0;
	}
	return stats_fd;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		usage();
	std::string cmd = argv[1];
	if (cmd == "load-child")
		return argc > 2 ? load_child(atoi(argv[2])) : 2;
	parse_options(argc, argv);
	kill_children_on_exit();
	libbpf_set_print(libbpf_warnings_only);

	if (cmd == "btf")
		return print_btf_parse_times();
	if (cmd == "combine") {
		read_figs(std::cin);
		combine();
		return 0;
	}
	if (cmd != "suite" || opt.name.empty() || opt.tracer.empty() || opt.points.empty())
		usage();
	round_record_size();
	int stats_fd = enable_run_time_stats();
	if (stats_fd < 0)
		return 1;
	int rc = suite(opt.phases);
	if (stats_fd > 0)
		close(stats_fd);
	return rc;
}
