// SPDX-License-Identifier: BSD-2-Clause
// What the running kernel offers the tracers, so that one driver can decide
// what to expect on this machine and inside the guest.
#pragma once

#include "process.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

bool running_as_root();
bool kernel_has_kprobes();
std::string kernel_release();

// A copy of a tracer in a directory every user may enter, for runs that
// drop privileges (a build tree may sit under a private directory).
std::string world_executable_copy(const std::string &path);
void remove_copy(const std::string &copy);

// Mounts tracefs where libbpf looks up tracepoint IDs, unless it is there.
void ensure_tracefs();

// A sched_workload ping-pong process (two named threads), at the process ID
// asked for when wanted > 0. Its stdout carries "tid NAME ID" lines.
struct workload {
	process proc;
	int spawn_error = 0; // errno of a failed spawn_with_pid
	bool started() const
	{
		return proc.pid > 0;
	}
};
workload start_pingpong(const std::string &name_a, const std::string &name_b, int pause_us,
                        pid_t wanted = 0);
// As start_pingpong, with each thread at a nice value of its own.
workload start_niced_pingpong(const std::string &name_a, int nice_a, const std::string &name_b,
                              int nice_b, int pause_us, pid_t wanted = 0);
// A sched_workload wake-two process: one thread that wakes two other
// processes with a pause between, then sleeps, for the rounds asked for, and
// then prints each round's times and ends.
workload start_wake_two(const std::string &name, int pause_us, int rounds, pid_t wanted = 0);
// The thread ID that the workload reported for one of its names, or -1.
pid_t workload_tid(const workload &w, const std::string &name);
void stop(workload &w);

// True once the process has an epoll instance open: for the tracers, the
// perf buffer exists and the poll loop is about to run or running.
bool has_epoll_fd(pid_t pid);
// Waits for has_epoll_fd, then a little longer so that the loop is in a wait.
bool wait_until_polling(pid_t pid, std::chrono::milliseconds timeout);

// Up to `rounds` times: SIGSTOP, SIGCONT once the stop has taken hold (state
// T, within a bound), then a pause of a length that varies from round to
// round, so that the stops land at different points of the run. Stops at the
// first round the process doesn't survive; it is left for wait_for to reap.
struct stop_rounds {
	int rounds = 0;     // stops that took hold
	bool ended = false; // it ended (a zombie now)
	bool stuck = false; // a stop never took hold
};
stop_rounds stop_and_continue(pid_t pid, int rounds);
// stop_and_continue, then SIGINT unless a stop has ended it; the run's end,
// within 30 s.
process_result stop_and_continue_then_end(const process &p, int rounds, stop_rounds *s);

// The most a tracer run may write to a file: far more than any test needs
// (a few MB here), far less than a disk or the guest's RAM-backed /tmp holds.
// Past it the tracer's writes fail and it ends, saying so.
constexpr unsigned long long tracer_output_limit = 64ull << 20;

// BPF run statistics (run_cnt) while the returned descriptor stays open
// (BPF_ENABLE_STATS: counted, so it leaves kernel.bpf_stats_enabled and
// anyone else's use of it alone); -1 on failure.
int enable_bpf_stats();
// The IDs of the BPF programs a process holds open or linked (prog_id in its
// fdinfo), each once.
std::vector<unsigned> bpf_program_ids(pid_t pid);
// A descriptor of our own on the program, which keeps it and its counts
// after its owner has gone; -1 on failure.
int bpf_program_fd(unsigned id);
// The program's run count so far, or -1 on failure.
long long bpf_program_runs(int prog_fd);

// Runs a tracer with standard output on /dev/full, then closed: each run
// must end (by itself after a failed block, or at a SIGINT by its last
// flush) with one "Failed to write to standard output: <reason>" as the
// last line of standard error and the error's code as status.
void expect_output_failures_on_the_kernel(const std::string &tracer);

// Runs a tracer, with a ping-pong helper meanwhile, with standard input
// closed, then standard error, then all three: while it polls, each closed
// descriptor is one on which writes fail, never one of libbpf's (a BPF
// object, a perf event, the epoll instance), so that no line or message can
// land in those; lines reach a standard output file whole (line_ok holds for
// each) and a SIGINT ends the run with 0, or with 9 (EBADF) with standard
// output closed too. attach_error: where the tracer can't attach here, the
// status it ends with at once, printing nothing; else 0.
void expect_closed_streams_guarded_on_the_kernel(
    const std::string &tracer, int attach_error,
    const std::function<bool(const std::string &)> &line_ok);

// A tracer run on the real kernel with its standard output in a file, and the
// workloads a test starts for it to watch; all of them end with the test.
class tracer_test : public testing::Test
{
      protected:
	explicit tracer_test(std::string tracer);
	void TearDown() override;

	spawn_options tracer_command() const; // stdout to out_path, within tracer_output_limit
	process start_tracer() const;

	std::string tracer;
	std::string out_path;
	std::vector<workload> workloads;
};
