// SPDX-License-Identifier: BSD-2-Clause
// yieldwatch's main and printer as a process, with libbpf scripted at link time.
#include "scripted.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

static const std::string yieldwatch = SCRIPTED_YIELDWATCH;

// The fake polls 0 forever once a script is used up, and the loop has no
// bound: every script here ends in a result that must end the run, and one
// that failed to do so would show as a timed-out process.

class YieldwatchExit : public testing::TestWithParam<exit_case>
{
};

TEST_P(YieldwatchExit, MessageStreamAndStatus)
{
	expect_exit(yieldwatch, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shared, YieldwatchExit, testing::ValuesIn(shared_exit_cases(1)),
                         exit_case_name);
INSTANTIATE_TEST_SUITE_P(Own, YieldwatchExit,
                         testing::Values( // No count of polls or of results ends the loop.
                             exit_case{"AThousandPollsGoOn", "polls=0*500,3*500,-4", 0, "", "",
                                       1001},
                             exit_case{"ErrorAfterAThousandPolls", "polls=0*500,3*500,-5", 5, "",
                                       "Error polling perf buffer: -5\n", 1001}),
                         exit_case_name);

TEST(YieldwatchMain, StartsUpInOrderWithTheFixedParameters)
{
	scripted_run r = run_scripted(yieldwatch, "polls=0,2,-4");
	std::vector<std::string> expected = {
	    "open yieldwatch_bpf",
	    "load",
	    "attach",
	    "signal 2",
	    "perf_buffer__new fd=-22 pages=8 lost=set ctx=null opts=null",
	    "poll 1 timeout=100 -> 0",
	    "poll 2 timeout=100 -> 2",
	    "poll 3 timeout=100 -> -4",
	    "perf_buffer__free",
	    "destroy",
	};
	EXPECT_EQ(r.calls, expected);
}

struct startup_case {
	const char *script;
	std::vector<std::string> calls;
};

// A failed step is the last one taken before the clean-up.
TEST(YieldwatchMain, AFailedStepIsTheLastBeforeCleanUp)
{
	const startup_case cases[] = {
	    {"open=-22", {"open yieldwatch_bpf", "destroy"}},
	    {"load=-1", {"open yieldwatch_bpf", "load", "destroy"}},
	    {"attach=-2", {"open yieldwatch_bpf", "load", "attach", "destroy"}},
	    {"sigfail=1", {"open yieldwatch_bpf", "load", "attach", "signal 2 fails", "destroy"}},
	    {"pbnew=12",
	     {"open yieldwatch_bpf", "load", "attach", "signal 2",
	      "perf_buffer__new fd=-22 pages=8 lost=set ctx=null opts=null", "destroy"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(run_scripted(yieldwatch, c.script).calls, c.calls) << c.script;
}

TEST(YieldwatchMain, ArgumentsChangeNothing)
{
	scripted_run plain = run_scripted(yieldwatch, "polls=0*3,-1");
	scripted_run with_args = run_scripted(yieldwatch, "polls=0*3,-1", {"--help", "-p", "42"});
	EXPECT_EQ(with_args.result.exit_status, plain.result.exit_status);
	EXPECT_EQ(with_args.result.err, plain.result.err);
	EXPECT_EQ(with_args.stdout_text, plain.stdout_text);
	EXPECT_EQ(with_args.calls, plain.calls);
}

struct mydata {
	unsigned long long prev_pid, time, next_pid;
	char comm[16];
};
static_assert(sizeof(mydata) == 40);

static std::string record(unsigned long long prev_pid, unsigned long long next_pid,
                          const char *comm, size_t comm_len)
{
	mydata d = {};
	d.prev_pid = prev_pid;
	// A value that no line may show: the printed time is the wall clock's.
	d.time = 4242424242424242ull;
	d.next_pid = next_pid;
	memcpy(d.comm, comm, comm_len);
	return hex_record(d);
}

struct line_case {
	unsigned long long prev_pid, next_pid;
	const char *comm;
	size_t comm_len;  // bytes of comm set, its NUL included when there is one
	const char *head; // the line before the time text
};

TEST(YieldwatchPrinter, LinesForATableOfRecords)
{
	const line_case cases[] = {
	    {1234, 5678, "bash", 5,
	     "[bash            ]  Process       1234  |  preempted by Process       5678  |  at "
	     "timestamp ["},
	    // The longest name the kernel gives, then one blank.
	    {8191, 4096, "fifteen-chars-x", 16,
	     "[fifteen-chars-x ]  Process       8191  |  preempted by Process       4096  |  at "
	     "timestamp ["},
	    {77, 78, "", 1,
	     "[                ]  Process         77  |  preempted by Process         78  |  at "
	     "timestamp ["},
	    // A CPU leaving idle, and one going idle.
	    {0, 31337, "swapper/3", 10,
	     "[swapper/3       ]  Process          0  |  preempted by Process      31337  |  at "
	     "timestamp ["},
	    {31337, 0, "worker", 7,
	     "[worker          ]  Process      31337  |  preempted by Process          0  |  at "
	     "timestamp ["},
	    // Ten digits fill the column exactly...
	    {4294967295ull, 1, "w", 2,
	     "[w               ]  Process 4294967295  |  preempted by Process          1  |  at "
	     "timestamp ["},
	    // ...eleven widen the line...
	    {1, 12345678901ull, "w", 2,
	     "[w               ]  Process          1  |  preempted by Process 12345678901  |  at "
	     "timestamp ["},
	    // ...and a sign-extended negative ID prints unsigned, all of it.
	    {0xffffffffffffffffull, 2, "w", 2,
	     "[w               ]  Process 18446744073709551615  |  preempted by "
	     "Process          2  |  at timestamp ["},
	    // A name that fills all 16 bytes is never read past its array.
	    {5, 6, "sixteen-chars-xy", 16,
	     "[sixteen-chars-xy]  Process          5  |  preempted by Process          6  |  at "
	     "timestamp ["},
	};
	std::string step = "0";
	for (const auto &c : cases)
		step += "+" + record(c.prev_pid, c.next_pid, c.comm, c.comm_len);
	scripted_run r = run_scripted(yieldwatch, "polls=" + step + ",-4");
	ASSERT_EQ(r.result.exit_status, 0) << r.result.err;
	ASSERT_FALSE(r.stdout_text.empty());
	EXPECT_EQ(r.stdout_text.back(), '\n');
	std::vector<std::string> lines = split_lines(r.stdout_text);
	ASSERT_EQ(lines.size(), std::size(cases));
	for (size_t i = 0; i < lines.size(); i++) {
		const std::string &line = lines[i];
		const std::string head = cases[i].head;
		SCOPED_TRACE(line);
		ASSERT_EQ(line.substr(0, head.size()), head);
		ASSERT_EQ(line.size(), head.size() + 24);
		EXPECT_TRUE(is_time_text(line.substr(head.size(), 23)));
		EXPECT_EQ(line.back(), ']');
		EXPECT_EQ(line[17], ']') << "the name always fills 16 columns";
		// Names of at most 16 and IDs of at most 10 digits give 117 characters.
		bool narrow =
		    cases[i].prev_pid <= 9999999999ull && cases[i].next_pid <= 9999999999ull;
		EXPECT_EQ(line.size() == 117u, narrow);
	}
}

TEST(YieldwatchSignals, SigintWhilePrintingEndsTheLoopAfterThatPoll)
{
	std::string rec = record(42, 43, "busy", 5);
	// The handler stays installed: a second SIGINT is absorbed the same way.
	scripted_run r =
	    run_scripted(yieldwatch, "polls=1+" + rec + "!2+" + rec + "!2+" + rec + ",0*50,-5");
	ASSERT_TRUE(r.result.exited) << "signal " << r.result.term_signal;
	EXPECT_EQ(r.result.exit_status, 0);
	EXPECT_EQ(r.result.err, "");
	EXPECT_EQ(poll_count(r), 1u);
	EXPECT_EQ(split_lines(r.stdout_text).size(), 3u) << "every record of that poll is printed";
	ASSERT_GE(r.calls.size(), 2u);
	EXPECT_EQ(r.calls[r.calls.size() - 2], "perf_buffer__free");
	EXPECT_EQ(r.calls.back(), "destroy");
}

TEST(YieldwatchSignals, OthersKeepTheirDefaultActionAndLoseBufferedLines)
{
	std::string rec = record(42, 43, "busy", 5);
	for (int sig : {SIGTERM, SIGPIPE, SIGHUP}) {
		scripted_run r =
		    run_scripted(yieldwatch, "polls=1+" + rec + "!" + std::to_string(sig) + ",-5");
		EXPECT_FALSE(r.result.exited) << strsignal(sig);
		EXPECT_EQ(r.result.term_signal, sig);
		EXPECT_EQ(r.stdout_text, "") << "lines buffered for a file die with the process";
		ASSERT_FALSE(r.calls.empty());
		EXPECT_EQ(r.calls.back(), "poll 1 timeout=100 -> 1") << "no clean-up";
	}
}

TEST(YieldwatchSignals, SigintDuringStartUpEndsItByItsDefaultAction)
{
	// Held as it logs the attach: loaded, not yet attached.
	held_run h = run_held(yieldwatch, "", {"open yieldwatch_bpf", "load"}, [](pid_t pid) {
		EXPECT_FALSE(catches(pid, SIGINT));
		kill(pid, SIGINT);
	});
	EXPECT_FALSE(h.result.exited);
	EXPECT_EQ(h.result.term_signal, SIGINT);
	EXPECT_EQ(h.result.err, "");
}

TEST(YieldwatchSignals, StopAndContinueInAWaitWithNothingReadyEndItWithZero)
{
	std::string rec = record(42, 43, "busy", 5);
	expect_stop_in_wait_ends_with_zero(yieldwatch, "0+" + rec + "+" + rec, 2);
}

TEST(YieldwatchOutput, AFailedWriteIsToldOnceAndEndsTheRunWithItsCode)
{
	expect_output_failures(yieldwatch, record(42, 43, "busy", 5));
}
