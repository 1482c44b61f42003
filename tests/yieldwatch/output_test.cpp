// SPDX-License-Identifier: BSD-2-Clause
// yieldwatch's output on the running kernel when standard output fails, and
// when it can't keep up with the records.
#include "kernel.h"
#include "process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

TEST(YieldwatchOutput, AFailedWriteIsToldOnceWithItsCodeAsStatus)
{
	if (!running_as_root())
		GTEST_SKIP() << "loading BPF programs needs root";
	ensure_tracefs();
	expect_output_failures_on_the_kernel("yieldwatch");
}

// The sum of the counts in "Lost N records on CPU C" lines; every other line
// must be libbpf's.
struct loss_report {
	unsigned long long records = 0;
	size_t notices = 0;
	std::string stray;
};

loss_report read_losses(const std::string &err)
{
	loss_report r;
	for (const auto &line : split_lines(err)) {
		unsigned long long n = 0;
		int cpu = -1, used = 0;
		if (sscanf(line.c_str(), "Lost %llu records on CPU %d%n", &n, &cpu, &used) == 2 &&
		    (size_t)used == line.size() && cpu >= 0) {
			r.records += n;
			r.notices++;
		} else if (line.rfind("libbpf: ", 0) != 0 && r.stray.empty()) {
			r.stray = line;
		}
	}
	return r;
}

// Standard output a pipe nobody reads for a while, under a load of
// ping-pong processes: the tracer blocks in its write, the rings overflow,
// and once the pipe is drained the kernel's loss notices reach it. Lines and
// reported losses then account for the program's runs, but for the records
// sent before the rings existed and those left in the rings at the end.
TEST(YieldwatchOutput, RecordsLostWhileItIsBlockedAreToldAndAccountForTheRuns)
{
	if (!running_as_root())
		GTEST_SKIP() << "loading BPF programs needs root";
	ensure_tracefs();
	int stats = enable_bpf_stats();
	ASSERT_GE(stats, 0) << "BPF_ENABLE_STATS: " << strerror(errno);

	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	spawn_options opts = command({tracer_path("yieldwatch")});
	opts.stdout_fd = fds[1];
	process tracer = spawn(opts);
	close(fds[1]);

	// Its program, held by a descriptor of our own so that its count
	// outlives the tracer.
	int prog = -1;
	eventually(
	    [&] {
		    std::vector<unsigned> ids = bpf_program_ids(tracer.pid);
		    if (ids.size() == 1)
			    prog = bpf_program_fd(ids[0]);
		    return prog >= 0;
	    },
	    30s);
	bool polling = wait_until_polling(tracer.pid, 30s);
	// The load only once the rings are there: what it makes the program send
	// before then would be lost without a notice (thousands of records in a
	// slow guest). The tracer's own lines have filled the pipe by now.
	std::vector<workload> load;
	for (int i = 0; i < 4; i++)
		load.push_back(start_pingpong("lost-a", "lost-b", 0));
	auto stop_load = [&] {
		for (auto &w : load)
			stop(w);
	};
	std::this_thread::sleep_for(1s); // blocked on the full pipe, its rings overflow

	// Drained from here to the end, counting lines, keeping nothing.
	std::atomic<size_t> lines = 0;
	std::atomic<bool> cut = false;
	std::thread drainer([&] {
		char buf[65536];
		char last = '\n';
		ssize_t n;
		while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
			for (ssize_t i = 0; i < n; i++)
				lines += buf[i] == '\n';
			last = buf[n - 1];
		}
		cut = last != '\n';
	});
	std::this_thread::sleep_for(1s);
	stop_load();
	std::this_thread::sleep_for(500ms); // the tracer catches up with its rings
	kill(tracer.pid, SIGINT);
	process_result r = wait_for(tracer, 30s);
	drainer.join();
	close(fds[0]);
	long long runs = prog >= 0 ? bpf_program_runs(prog) : -1;
	if (prog >= 0)
		close(prog);
	close(stats);

	ASSERT_GE(prog, 0) << "no BPF program found among the tracer's descriptors";
	ASSERT_TRUE(polling);
	ASSERT_TRUE(r.exited) << (r.timed_out ? "timed out" : "signal ") << r.term_signal;
	EXPECT_EQ(r.exit_status, 0) << "a loss changes no status";
	EXPECT_FALSE(cut) << "a line was cut";
	loss_report lost = read_losses(r.err);
	EXPECT_EQ(lost.stray, "") << "only libbpf's log and loss notices on stderr";
	EXPECT_GT(lost.notices, 0u);
	EXPECT_GT(lost.records, 0u);
	ASSERT_GT(runs, 0);

	// What nobody can tell: records sent before the rings were opened, and
	// those still in the rings, or dropped since the last notice, at the
	// end. A few ring-fulls at most (8 pages a CPU, 52 bytes a sample).
	unsigned long long told = lines + lost.records;
	long long untold = runs - (long long)told;
	long long slack = (long long)std::thread::hardware_concurrency() * 8 * 4096 / 52 * 2;
	EXPECT_GE(untold, 0) << "more lines and losses than runs";
	EXPECT_LE(untold, slack) << runs << " runs, " << lines << " lines, " << lost.records
	                         << " lost in " << lost.notices << " notices";
	printf("%lld runs: %zu lines, %llu lost in %zu notices, %lld untold\n", runs, (size_t)lines,
	       lost.records, lost.notices, untold);
}

} // namespace
