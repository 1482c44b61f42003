// SPDX-License-Identifier: BSD-2-Clause
// runqwait's main and printer as a process, with libbpf scripted at link time.
#include "scripted.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

// Runs the runqwait program as a process whose libbpf calls are answered from a script, and checks
// its exit status, both output streams and the logged calls. Records travel as hex: record() fills
// a struct, its bytes go into a "polls=" step, the fake poll hands them to the program's sample
// callback, and they come back as printed lines. A result of -4 (-EINTR) closes several scripts
// because it ends the poll loop with status 0.
static const std::string runqwait = SCRIPTED_RUNQWAIT;

class RunqwaitExit : public testing::TestWithParam<exit_case>
{
};

TEST_P(RunqwaitExit, MessageStreamAndStatus)
{
	expect_exit(runqwait, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shared, RunqwaitExit, testing::ValuesIn(shared_exit_cases(1)),
                         exit_case_name);
// The limit of 100 polls is pinned from both sides: after 0*99 an error is poll 100 and gives
// status 5, while after 0*100 it would be poll 101, which is not reached, so the status stays 0.
// With an empty script the fake's polls return 0, and the program has to stop by itself.
INSTANTIATE_TEST_SUITE_P(
    Own, RunqwaitExit,
    testing::Values(exit_case{"AllPollsRun", "", 0, "", "", 100},
                    exit_case{"PositiveResultsGoOn", "polls=7*100", 0, "", "", 100},
                    exit_case{"HundredthInterrupted", "polls=0*99,-4", 0, "", "", 100},
                    exit_case{"HundredthFails", "polls=0*99,-5", 5, "",
                              "Error polling perf buffer: -5\n", 100},
                    exit_case{"NoHundredAndFirst", "polls=0*100,-5", 0, "", "", 100}),
    exit_case_name);

TEST(RunqwaitMain, StartsUpInOrderWithTheFixedParameters)
{
	scripted_run r = run_scripted(runqwait, "polls=0,-4");
	// The fd is -22 (-EINVAL) because the faked open and load create no map. Signal 2 is SIGINT,
	// and its place after "attach" means an earlier one still meets the default action.
	std::vector<std::string> expected = {
	    "open runqwait_bpf",
	    "load",
	    "attach",
	    "signal 2",
	    "perf_buffer__new fd=-22 pages=8 lost=set ctx=null opts=null",
	    "poll 1 timeout=100 -> 0",
	    "poll 2 timeout=100 -> -4",
	    "perf_buffer__free",
	    "destroy",
	};
	EXPECT_EQ(r.calls, expected);
}

TEST(RunqwaitMain, ArgumentsChangeNothing)
{
	scripted_run plain = run_scripted(runqwait, "polls=0*3,-1");
	scripted_run with_args = run_scripted(runqwait, "polls=0*3,-1", {"--help", "-x", "42"});
	EXPECT_EQ(with_args.result.exit_status, plain.result.exit_status);
	EXPECT_EQ(with_args.stdout_text, plain.stdout_text);
	EXPECT_EQ(with_args.calls, plain.calls);
}

// The bytes reach the callback as they are, so this must match the layout the program reads: 4 * 8
// + 16 = 48 bytes, without padding.
struct mydata {
	unsigned long long pid, enter_timestamp, time, run_timestamp;
	char comm[16];
};

// comm_len is at most 16, as the copy has no check of its own. It counts the closing NUL where
// there is one: "bash" passes 5, a name of 16 characters passes 16 and has none.
static std::string record(unsigned long long pid, unsigned long long latency, const char *comm,
                          size_t comm_len)
{
	mydata d = {};
	d.pid = pid;
	d.enter_timestamp = 1000;
	d.run_timestamp = 1000 + latency;
	d.time = latency;
	memcpy(d.comm, comm, comm_len);
	return hex_record(d);
}

struct line_case {
	unsigned long long pid, latency;
	const char *comm;
	size_t comm_len;
	const char *rest; // the line after the bracketed time
};

TEST(RunqwaitPrinter, LinesForATableOfRecords)
{
	const line_case cases[] = {
	    {1234, 56789, "bash", 5, "  The pid:1234  latency-time is 56789  ns   comm -> bash"},
	    {7, 3, "a", 2, "  The pid:7     latency-time is     3  ns   comm -> a  "},
	    {123456, 1234567, "worker", 7,
	     "  The pid:123456 latency-time is 1234567  ns   comm -> worker"},
	    {0, 0, "", 1, "  The pid:0     latency-time is     0  ns   comm ->    "},
	    {8191, 100, "fifteen-chars-x", 16,
	     "  The pid:8191  latency-time is   100  ns   comm -> fifteen-chars-x"},
	    // A name that fills all 16 bytes is never read past its array.
	    {1, 1, "sixteen-chars-xy", 16,
	     "  The pid:1     latency-time is     1  ns   comm -> sixteen-chars-xy"},
	};
	// All records go into one step, "0+hex+hex...", so a single poll delivers them in table order.
	std::string step = "0";
	for (const auto &c : cases)
		step += "+" + record(c.pid, c.latency, c.comm, c.comm_len);
	scripted_run r = run_scripted(runqwait, "polls=" + step + ",-4");
	ASSERT_EQ(r.result.exit_status, 0) << r.result.err;
	std::vector<std::string> lines = split_lines(r.stdout_text);
	ASSERT_EQ(lines.size(), std::size(cases));
	for (size_t i = 0; i < lines.size(); i++) {
		// '[', 23 characters of time and ']' make 25; a shorter line would make substr(25) throw.
		ASSERT_GE(lines[i].size(), 25u) << lines[i];
		EXPECT_EQ(lines[i][0], '[');
		EXPECT_TRUE(is_time_text(lines[i].substr(1, 23))) << lines[i];
		EXPECT_EQ(lines[i][24], ']');
		EXPECT_EQ(lines[i].substr(25), cases[i].rest);
	}
	EXPECT_EQ(r.stdout_text.back(), '\n');
}

TEST(RunqwaitSignals, SigintWhilePrintingEndsTheLoopAfterThatPoll)
{
	std::string rec = record(42, 10, "busy", 5);
	// The poll returns 1, not -EINTR, so only the handler can have ended the loop. The second
	// SIGINT would kill the process if the first had reset the handler.
	scripted_run r =
	    run_scripted(runqwait, "polls=1+" + rec + "!2+" + rec + "!2+" + rec + ",0*50");
	ASSERT_TRUE(r.result.exited);
	EXPECT_EQ(r.result.exit_status, 0);
	EXPECT_EQ(poll_count(r), 1u);
	EXPECT_EQ(split_lines(r.stdout_text).size(), 3u) << "every record of that poll is printed";
}

TEST(RunqwaitSignals, SigtermKeepsItsDefaultActionAndLosesBufferedLines)
{
	std::string rec = record(42, 10, "busy", 5);
	scripted_run r = run_scripted(runqwait, "polls=1+" + rec + "!15,0*50");
	EXPECT_FALSE(r.result.exited);
	EXPECT_EQ(r.result.term_signal, SIGTERM);
	EXPECT_EQ(r.stdout_text, "") << "lines buffered for a file die with the process";
}

TEST(RunqwaitSignals, SigintDuringStartUpEndsItByItsDefaultAction)
{
	// Held as it logs the attach: loaded, not yet attached.
	held_run h = run_held(runqwait, "", {"open runqwait_bpf", "load"}, [](pid_t pid) {
		EXPECT_FALSE(catches(pid, SIGINT));
		kill(pid, SIGINT);
	});
	EXPECT_FALSE(h.result.exited);
	EXPECT_EQ(h.result.term_signal, SIGINT);
	EXPECT_EQ(h.result.err, "");
}

TEST(RunqwaitSignals, StopAndContinueInAWaitWithNothingReadyEndItWithZero)
{
	std::string rec = record(42, 10, "busy", 5);
	expect_stop_in_wait_ends_with_zero(runqwait, "0+" + rec + "+" + rec, 2);
}

TEST(RunqwaitOutput, AFailedWriteIsToldOnceAndEndsTheRunWithItsCode)
{
	expect_output_failures(runqwait, record(42, 10, "busy", 5));
}

TEST(RunqwaitOutput, AFileThatFillsKeepsEveryLineBeforeTheFailure)
{
	// Records 1..N in one poll; the file takes the first bytes up to its limit.
	const int records = 400;
	// Each line here is 84 bytes with its newline, so 400 make 33600. The limit leaves 119 whole
	// lines (9996 bytes) and 4 bytes of the next.
	const long limit = 10000; // more than one block of the buffer, less than all lines
	std::string step = "1";
	for (int i = 1; i <= records; i++)
		step += "+" + record((unsigned long long)i, 10, "filler", 7);
	scripted_run r = run_scripted(runqwait, "polls=" + step + ",0*20,-4", {},
	                              [&](spawn_options &o) { o.file_size_limit = limit; });
	// Writing past a file size limit raises SIGXFSZ, which kills by default, so a normal exit is
	// checked before the status.
	ASSERT_TRUE(r.result.exited) << "signal " << r.result.term_signal;
	EXPECT_EQ(r.result.exit_status, EFBIG);
	EXPECT_EQ(r.result.err, "Failed to write to standard output: File too large\n");
	EXPECT_EQ(poll_count(r), 1u);
	EXPECT_EQ(r.stdout_text.size(), (size_t)limit) << "every byte up to the limit is written";
	// The whole lines are records 1, 2, 3... with none missing.
	std::vector<std::string> lines = split_lines(r.stdout_text);
	if (!r.stdout_text.empty() && r.stdout_text.back() != '\n')
		lines.pop_back(); // the line the limit cut
	ASSERT_GT(lines.size(), 50u);
	for (size_t i = 0; i < lines.size(); i++) {
		unsigned long long pid = 0;
		ASSERT_EQ(sscanf(lines[i].c_str() + 25, "  The pid:%llu", &pid), 1) << lines[i];
		EXPECT_EQ(pid, i + 1) << lines[i];
	}
}
