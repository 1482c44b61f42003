// SPDX-License-Identifier: BSD-2-Clause
// What more than one of bench_driver's files needs: the command line, the
// processes, the load, program statistics, the tracer, the floors, the figures.
#pragma once

#include <bpf/libbpf.h>

#include <cstdint>
#include <istream>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <thread>
#include <vector>

// --- the command line and small helpers (driver.cpp) ----------------------------

struct options {
	std::string name, tracer, strace, workdir = "/tmp";
	std::vector<std::string> points;
	int record_size = 40;
	int runs = 7;
	double window = 3.0;
	uint64_t events = 1000000;
	bool smoke = false;
	std::set<std::string> phases; // empty: all
	bool emit_figs = false;       // with --phases: FIG lines out for "combine"
};

extern options opt;

uint64_t now_ns();
void sleep_s(double s);
// Progress on standard error, tagged with the tracer's name.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

// --- the processes it starts (processes.cpp) ------------------------------------

// Everything started here, so that a signal or an early exit kills it all.
extern std::set<pid_t> children;

// Kills every child when the driver exits or dies of SIGINT, SIGTERM or SIGHUP.
void kill_children_on_exit();
// In a fresh child: die with the driver, and give the program what a shell
// would (default dispositions, nothing blocked).
void child_setup();
// In a fresh child: fd opened on path, or exit 126.
void redirect(int fd, const std::string &path, int flags);
// False once the child has ended; then it is reaped, with its usage in *ru
// and its wait status in *status (either may be null).
bool alive(pid_t pid, rusage *ru, int *status);

// --- the load (load.cpp) ----------------------------------------------------------

// Two threads of one process on one CPU passing a byte through two pipes, so
// that every round trip is two context switches. The round trips are counted
// in memory the driver shares.
struct load {
	pid_t pid = -1;
	volatile uint64_t *trips = nullptr;
	uint64_t read() const
	{
		return __atomic_load_n(trips, __ATOMIC_RELAXED);
	}
};

// The load's process proper ("bench_driver load-child FD").
int load_child(int fd);
load start_load();
void pause_load(load &l);
void resume_load(load &l);
void stop_load(load &l);

// --- BPF program statistics (prog_stats.cpp) --------------------------------------

struct prog {
	int fd;
	std::string name;
};

struct stat_snap {
	uint64_t ns = 0, cnt = 0;
};

stat_snap read_stats(int fd);
// Mean run time between two snapshots, 0 without a run.
double per_run(stat_snap a, stat_snap b);
std::vector<prog> programs_of(pid_t pid);
void release(std::vector<prog> &progs);

// --- the tracer as a process (tracer_process.cpp) ---------------------------------

struct shared_stamp;
pid_t spawn_tracer(const std::string &out_path, const std::string &err_path, bool trap_poll,
                   shared_stamp *stamp);
uint64_t time_to_ready();
bool wait_ready(pid_t pid, double timeout_s);
long stop_tracer(pid_t pid, bool *needed_force);
long status_kib(pid_t pid, const char *field);
uint64_t count_lines(const std::string &path);

// --- the floor programs (floors.cpp) ----------------------------------------------

struct floor_bpf;

struct floor_run {
	floor_bpf *skel = nullptr;
	std::vector<bpf_link *> links;
	perf_buffer *pb = nullptr;
	std::thread reader;
	std::vector<prog> progs;
};

bool start_floor(floor_run &f, int size);
void stop_floor(floor_run &f);

// --- the phases (phases.cpp, syscalls.cpp) ----------------------------------------

int suite(const std::set<std::string> &phases);
void measure_syscalls(load &l);

// --- FIG and ROW lines (figures.cpp) ----------------------------------------------

void row(const std::string &metric, const std::string &figure, const std::string &reference,
         const std::string &ratio, const std::string &target, const std::string &verdict);
std::string verdict(bool ok);
void fig(const std::string &key, const std::string &value);
// This tracer's FIG lines, as the guest's boots printed them.
void read_figs(std::istream &in);
// The ROW lines from every figure so far.
void combine();
std::string med_spread(std::vector<double> v, const char *unit);
