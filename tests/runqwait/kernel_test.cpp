// SPDX-License-Identifier: BSD-2-Clause
// runqwait on the running kernel, as a process.
#include "kernel.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <thread>

static bool kallsyms_has(const std::string &symbol)
{
	std::ifstream in("/proc/kallsyms");
	std::string line, tail = " " + symbol;
	while (std::getline(in, line))
		if (line.size() >= tail.size() &&
		    line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
			return true;
	return false;
}

// The runqwait tests below decide by kernel_has_kprobes what to expect: a
// wrong answer would skip them all without a word.
TEST(RunqwaitKernel, ReportsTheKernelAndWhetherItHasKprobes)
{
	bool kprobes = kernel_has_kprobes();
	printf("kernel %s, kprobes %s\n", kernel_release().c_str(),
	       kprobes ? "available" : "absent");
	EXPECT_EQ(kallsyms_has("register_kprobe"), kprobes)
	    << "the kprobe PMU and the kernel's own kprobes";
	if (running_as_root()) {
		ensure_tracefs();
		struct stat st;
		EXPECT_EQ(stat("/sys/kernel/tracing/kprobe_events", &st) == 0, kprobes)
		    << "the kprobe PMU and tracefs's kprobe_events";
	}
	bool debian_cloud = kernel_release().find("cloud-amd64") != std::string::npos;
	EXPECT_TRUE(kprobes || !debian_cloud) << "the guest's Debian cloud kernel has kprobes";
}

TEST(RunqwaitKernel, LoadsThenFailsToAttachWithoutKprobes)
{
	if (!running_as_root())
		GTEST_SKIP() << "loading BPF programs needs root";
	if (kernel_has_kprobes())
		GTEST_SKIP()
		    << "this kernel has kprobes: the attach succeeds (the host's kernel has none)";
	process_result r = run(command({tracer_path("runqwait")}), std::chrono::seconds(30));
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 2) << "ENOENT: no kprobe PMU\n" << r.err;
	EXPECT_EQ(r.out, "");
	// libbpf's own account comes first, through the log callback...
	EXPECT_NE(r.err.find("libbpf: map 'pid_map': created successfully"), std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find("libbpf: prog 'kprobe_enqueue_task_fair': failed to create kprobe"),
	          std::string::npos)
	    << r.err;
	// ...then the program's message, last.
	const std::string msg = "Failed to attach BPF skeleton\n";
	ASSERT_GE(r.err.size(), msg.size());
	EXPECT_EQ(r.err.substr(r.err.size() - msg.size()), msg);
}

TEST(RunqwaitKernel, WithoutPrivilegesTheOpenFails)
{
	if (!running_as_root())
		GTEST_SKIP() << "dropping privileges needs root to start from";
	std::string copy = world_executable_copy(tracer_path("runqwait"));
	spawn_options unprivileged = command({copy});
	unprivileged.drop_privileges = true;
	process_result r = run(unprivileged, std::chrono::seconds(30));
	remove_copy(copy);
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 1) << r.err;
	const std::string msg = "Failed to open BPF skeleton\n";
	ASSERT_GE(r.err.size(), msg.size()) << r.err;
	EXPECT_EQ(r.err.substr(r.err.size() - msg.size()), msg);
	EXPECT_EQ(r.out, "");
}

// With kprobes: runqwait traced for real.

struct latency_line {
	unsigned long long pid = 0, latency = 0;
	std::string comm;
};

// True when the line is exactly the printer's layout; the values go to *out.
static bool parse_latency_line(const std::string &line, latency_line *out)
{
	static const std::string head = "]  The pid:";
	if (line.size() < 25 + head.size() || line[0] != '[' || !is_time_text(line.substr(1, 23)) ||
	    line.compare(24, head.size(), head) != 0)
		return false;
	int used = 0;
	if (sscanf(line.c_str() + 24 + head.size(), "%llu latency-time is %llu ns comm -> %n",
	           &out->pid, &out->latency, &used) != 2 ||
	    used == 0)
		return false;
	out->comm = line.substr(24 + head.size() + (size_t)used);
	while (out->comm.size() > 0 && out->comm.size() <= 3 && out->comm.back() == ' ')
		out->comm.pop_back();
	// Rendered again from its values, the line must come out the same.
	char again[256];
	snprintf(again, sizeof(again),
	         "[%s]  The pid:%-5llu latency-time is %5llu  ns   comm -> %-3s",
	         line.substr(1, 23).c_str(), out->pid, out->latency, out->comm.c_str());
	return line == again;
}

// Each closed standard descriptor taken at start by one on which writes
// fail, before libbpf opens anything that could land there. Without kprobes
// it only ends with the attach's error, whatever is closed.
TEST(RunqwaitStreams, ClosedOnesAreFilledAndLinesStillGoOut)
{
	if (!running_as_root())
		GTEST_SKIP() << "loading BPF programs needs root";
	expect_closed_streams_guarded_on_the_kernel("runqwait", kernel_has_kprobes() ? 0 : ENOENT,
	                                            [](const std::string &line) {
		                                            latency_line l;
		                                            return parse_latency_line(line, &l);
	                                            });
}

class RunqwaitTraced : public tracer_test
{
      protected:
	RunqwaitTraced() : tracer_test("runqwait")
	{
	}
	void SetUp() override
	{
		if (!running_as_root())
			GTEST_SKIP() << "loading BPF programs needs root";
		if (!kernel_has_kprobes())
			GTEST_SKIP() << "kernel " << kernel_release()
			             << " has no kprobes: runqwait can't attach (the guest's "
			                "kernel has them)";
	}

	// Parses every line written so far, failing the test on one that is off.
	std::vector<latency_line> lines()
	{
		std::vector<latency_line> parsed;
		std::string text = read_file(out_path);
		EXPECT_TRUE(text.empty() || text.back() == '\n') << "a line was cut";
		for (const auto &line : split_lines(text)) {
			latency_line l;
			EXPECT_TRUE(parse_latency_line(line, &l)) << "off layout: '" << line << "'";
			parsed.push_back(l);
		}
		return parsed;
	}

	workload &add_workload(const std::string &a, const std::string &b, int pause_us,
	                       pid_t wanted = 0)
	{
		workloads.push_back(start_pingpong(a, b, pause_us, wanted));
		return workloads.back();
	}
};

TEST_F(RunqwaitTraced, RunsItsHundredPollsAndReportsAPingPongProcess)
{
	workload &w = add_workload("rq-main", "rq-peer", 2000);
	ASSERT_TRUE(w.started()) << strerror(w.spawn_error);
	process tracer = start_tracer();
	process_result r = wait_for(tracer, std::chrono::seconds(120));
	ASSERT_TRUE(r.exited) << "timed out " << r.timed_out << ", signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_NE(r.err.find("libbpf: "), std::string::npos) << "libbpf's log goes to stderr";

	std::vector<latency_line> all = lines();
	size_t mine = 0;
	for (const auto &l : all) {
		if (l.pid != (unsigned long long)w.proc.pid)
			continue;
		mine++;
		EXPECT_GT(l.latency, 0u);
		EXPECT_TRUE(l.comm == "rq-main" || l.comm == "rq-peer") << l.comm;
	}
	EXPECT_GT(mine, 0u) << all.size() << " lines, none of pid " << w.proc.pid;
}

TEST_F(RunqwaitTraced, LastSlotIsReportedAndHigherIdsNeverAre)
{
	ensure_pid_max(9000);
	workload &last = add_workload("rq-8191", "rq-8191-b", 2000, 8191);
	if (!last.started())
		GTEST_SKIP() << "process ID 8191 is taken here: " << strerror(last.spawn_error);
	workload *beyond = nullptr;
	for (pid_t id = 8192; id < 8200 && !beyond; id++) {
		workload &w = add_workload("rq-high", "rq-high-b", 2000, id);
		if (w.started())
			beyond = &w;
		else
			ASSERT_EQ(w.spawn_error, EEXIST) << strerror(w.spawn_error);
	}
	ASSERT_NE(beyond, nullptr) << "no free process ID from 8192 to 8199";

	process tracer = start_tracer();
	process_result r = wait_for(tracer, std::chrono::seconds(120));
	ASSERT_TRUE(r.exited);
	EXPECT_EQ(r.exit_status, 0);
	size_t at_8191 = 0;
	for (const auto &l : lines()) {
		EXPECT_LT(l.pid, 8192u) << "no slot above 8191";
		at_8191 += l.pid == 8191;
	}
	EXPECT_GT(at_8191, 0u);
}

TEST_F(RunqwaitTraced, OneSigintEndsItCleanly)
{
	// A light load: polls mostly wait, so its 100 polls would take seconds.
	workload &w = add_workload("rq-slow", "rq-slow-b", 200000);
	ASSERT_TRUE(w.started());
	process tracer = start_tracer();
	ASSERT_TRUE(wait_until_polling(tracer.pid, std::chrono::seconds(30)));
	std::this_thread::sleep_for(std::chrono::seconds(1)); // lines pile up in its buffer
	kill(tracer.pid, SIGINT);
	process_result r = wait_for(tracer, std::chrono::seconds(2));
	ASSERT_FALSE(r.timed_out) << "SIGINT did not end it within a second";
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_FALSE(lines().empty()) << "the buffered lines are written as main returns";
}

TEST_F(RunqwaitTraced, StopsAndContinuesEndItWithZeroIfAtAllAndCutNoLine)
{
	// A stop that lands in a wait with nothing ready ends the run (-EINTR,
	// pinned by the scripted tests); one that lands elsewhere changes
	// nothing, and from outside the two look alike. Whichever it was, the
	// run goes on or ends with 0, and every line is whole.
	workload &w = add_workload("rq-stop", "rq-stop-b", 200000);
	ASSERT_TRUE(w.started());
	process tracer = start_tracer();
	ASSERT_TRUE(wait_until_polling(tracer.pid, std::chrono::seconds(30)));
	std::this_thread::sleep_for(std::chrono::seconds(1)); // lines pile up in its buffer
	stop_rounds s;
	process_result r = stop_and_continue_then_end(tracer, 20, &s);
	ASSERT_TRUE(r.exited) << "timed out " << r.timed_out << ", signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 0) << "after " << s.rounds << " stops\n" << r.err;
	EXPECT_FALSE(lines().empty());
}

TEST_F(RunqwaitTraced, SigtermEndsItByTheSignal)
{
	workload &w = add_workload("rq-term", "rq-term-b", 200000);
	ASSERT_TRUE(w.started());
	process tracer = start_tracer();
	ASSERT_TRUE(wait_until_polling(tracer.pid, std::chrono::seconds(30)));
	kill(tracer.pid, SIGTERM);
	process_result r = wait_for(tracer, std::chrono::seconds(5));
	EXPECT_FALSE(r.exited);
	EXPECT_EQ(r.term_signal, SIGTERM);
}
