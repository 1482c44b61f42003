// SPDX-License-Identifier: BSD-2-Clause
// swapscope's main, signals and printer as a process, with libbpf scripted at
// link time.
#include "scripted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

// Runs the tracer as a child process under a short script, then compares its exit status, output
// and log of library calls with what is expected. In a script, commas separate the polls: a step
// starts with the poll's result, "*n" repeats it, "+hex" hands over a record and "!n" raises
// signal n after what precedes it. Tests that need a signal at an exact start-up point hold the
// process at a named log line, signal it from outside and let it go on. The printer is checked
// through the same route, by feeding raw records and comparing the text on standard output.
static const std::string swapscope = SCRIPTED_SWAPSCOPE;

class SwapscopeExit : public testing::TestWithParam<exit_case>
{
};

TEST_P(SwapscopeExit, MessageStreamAndStatus)
{
	expect_exit(swapscope, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shared, SwapscopeExit, testing::ValuesIn(shared_exit_cases(2)),
                         exit_case_name);
// These cases pin the loop's bound of 10000 polls and how its last result becomes the status. In
// LastFails, 9999 results of 1 and then -5 make 10000 polls and exit status 5, while -4 (EINTR) in
// the same place exits with 0. NoPollAfterTheLast puts its -5 in place 10001, where it must stay
// unread.
INSTANTIATE_TEST_SUITE_P(
    Own, SwapscopeExit,
    testing::Values( // The first install is sig_handler's, whose result nobody looks at.
        exit_case{"EarlySigintInstallFailsUnnoticed", "sigfail=1 polls=0,-4", 0, "", "", 2},
        exit_case{"AllPollsRun", "", 0, "", "", 10000},
        exit_case{"PositiveResultsGoOn", "polls=3*10000", 0, "", "", 10000},
        exit_case{"LastInterrupted", "polls=0*9999,-4", 0, "", "", 10000},
        exit_case{"LastFails", "polls=1*9999,-5", 5, "", "Error polling perf buffer: -5\n", 10000},
        exit_case{"NoPollAfterTheLast", "polls=0*10000,-5", 0, "", "", 10000}),
    exit_case_name);

TEST(SwapscopeMain, StartsUpInOrderWithTheFixedParameters)
{
	// The result 0 shows that an empty poll goes on to another, and -4 then ends the run cleanly.
	// SIGINT appears twice in the log because a second handler replaces the first once the program
	// is attached.
	scripted_run r = run_scripted(swapscope, "polls=0,-4");
	std::vector<std::string> expected = {
	    "signal 2",
	    "signal 15",
	    "open swapscope_bpf",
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

TEST(SwapscopeMain, ArgumentsChangeNothing)
{
	// The run ends on -1 at the fourth poll, so the comparison covers a script that stops early
	// and not just the full loop.
	scripted_run plain = run_scripted(swapscope, "polls=0*3,-1");
	scripted_run with_args = run_scripted(swapscope, "polls=0*3,-1", {"--help", "-x", "42"});
	EXPECT_EQ(with_args.result.exit_status, plain.result.exit_status);
	EXPECT_EQ(with_args.stdout_text, plain.stdout_text);
	EXPECT_EQ(with_args.calls, plain.calls);
}

// The record as the kernel side lays it out, declared here on its own.
struct record {
	int32_t pid, prev_pid, prev_prio;
	// Three 4-byte fields end at byte 12, and the 8-byte prev_state must start at 16. Naming the
	// gap keeps its bytes defined and lets a case fill it with a pattern.
	uint32_t padding;
	int64_t prev_state;
	int32_t next_pid, next_prio;
};
static_assert(sizeof(record) == 32);

struct line_case {
	record rec;
	const char *line;
};

TEST(SwapscopePrinter, LinesForATableOfRecords)
{
	// The text is compared byte for byte, so the labels' spelling, the uneven spacing and the
	// blank before the newline are part of the expectation.
	const line_case cases[] = {
	    {{1234, 1240, 120, 0, 1, 0, 120},
	     "pid->    1234  prev_pid->    1240  prev_prio->  120 prev_stata->    1   "
	     "next_pid->       0   next_prio->  120 "},
	    {{0, 0, 0, 0, 0, 0, 0},
	     "pid->       0  prev_pid->       0  prev_prio->    0 prev_stata->    0   "
	     "next_pid->       0   next_prio->    0 "},
	    // Negative values print as their unsigned patterns, wider than the columns.
	    {{8191, 8200, -1, 0, -1, 77, -1},
	     "pid->    8191  prev_pid->    8200  prev_prio->4294967295 "
	     "prev_stata->18446744073709551615   next_pid->      77   next_prio->4294967295 "},
	    {{-1, INT32_MIN, 99, 0, INT64_MIN, -2, 139},
	     "pid->4294967295  prev_pid->2147483648  prev_prio->   99 "
	     "prev_stata->9223372036854775808   next_pid->4294967294   next_prio->  139 "},
	    // prev_state whole, beyond 32 bits; the padding is never read.
	    {{42, 43, 100, 0xdeadbeef, 0x100000002LL, 44, 98},
	     "pid->      42  prev_pid->      43  prev_prio->  100 prev_stata->4294967298   "
	     "next_pid->      44   next_prio->   98 "},
	    // Exactly the column widths, then one digit more.
	    {{12345678, 87654321, 99999, 0, 99999, 11111111, 10000},
	     "pid->12345678  prev_pid->87654321  prev_prio->99999 prev_stata->99999   "
	     "next_pid->11111111   next_prio->10000 "},
	    {{123456789, 2, 100000, 0, 100000, 3, 4},
	     "pid->123456789  prev_pid->       2  prev_prio->100000 prev_stata->100000   "
	     "next_pid->       3   next_prio->    4 "},
	    // The same switch twice (two CPUs alike) gives the same line twice.
	    {{7, 7, 120, 0, 0x402, 0, 120},
	     "pid->       7  prev_pid->       7  prev_prio->  120 prev_stata-> 1026   "
	     "next_pid->       0   next_prio->  120 "},
	    {{7, 7, 120, 0, 0x402, 0, 120},
	     "pid->       7  prev_pid->       7  prev_prio->  120 prev_stata-> 1026   "
	     "next_pid->       0   next_prio->  120 "},
	};
	// All the records go into one poll whose result stays 1, since the result is scripted apart
	// from the number of records. The -4 after it ends the run.
	std::string step = "1";
	for (const auto &c : cases)
		step += "+" + hex_record(c.rec);
	scripted_run r = run_scripted(swapscope, "polls=" + step + ",-4");
	ASSERT_EQ(r.result.exit_status, 0) << r.result.err;
	std::string expected;
	for (const auto &c : cases)
		expected += std::string(c.line) + "\n";
	EXPECT_EQ(r.stdout_text, expected);
}

static std::string some_record()
{
	return hex_record(record{42, 43, 120, 0, 1, 0, 120});
}

class SwapscopeStopSignal : public testing::TestWithParam<int>
{
};

TEST_P(SwapscopeStopSignal, WhileRecordsAreDeliveredEndsTheLoopAfterThatPoll)
{
	// The signal arrives twice within the second poll, so a handler that lasted for one delivery
	// would let the second kill the process. The fifty spare polls make a missed stop show up as a
	// count above two.
	std::string rec = some_record(), sig = std::to_string(GetParam());
	scripted_run r = run_scripted(swapscope, "polls=0+" + rec + ",2+" + rec + "!" + sig + "+" +
	                                             rec + "!" + sig + "+" + rec + ",0*50");
	ASSERT_TRUE(r.result.exited) << "signal " << r.result.term_signal;
	EXPECT_EQ(r.result.exit_status, 0);
	EXPECT_EQ(r.result.err, "");
	EXPECT_EQ(poll_count(r), 2u);
	// One record comes from the first poll and three from the second, two of them after the first
	// signal.
	EXPECT_EQ(split_lines(r.stdout_text).size(), 4u) << "every record of that poll is printed";
	EXPECT_EQ(r.calls.back(), "destroy");
}

TEST_P(SwapscopeStopSignal, EndsTheLoopAlsoAfterAnEmptyPoll)
{
	// No record is delivered here, so the stop can't depend on the record callback having run.
	scripted_run r =
	    run_scripted(swapscope, "polls=0,0!" + std::to_string(GetParam()) + ",0*50");
	ASSERT_TRUE(r.result.exited) << "signal " << r.result.term_signal;
	EXPECT_EQ(r.result.exit_status, 0);
	EXPECT_EQ(poll_count(r), 2u);
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, SwapscopeStopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int> &info) {
	                         return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

TEST(SwapscopeSignals, OtherSignalsKeepTheirDefaultActionAndLoseBufferedLines)
{
	// Signal 1 is SIGHUP, which has no handler here. Death by signal skips the stdio flush that a
	// normal exit performs, so the record already printed never reaches the file.
	scripted_run r = run_scripted(swapscope, "polls=1+" + some_record() + "!1,0*50");
	EXPECT_FALSE(r.result.exited);
	EXPECT_EQ(r.result.term_signal, SIGHUP);
	EXPECT_EQ(r.stdout_text, "") << "lines buffered for a file die with the process";
}

// A start-up step at which the tracer is held, and the calls logged before it.
struct hold_case {
	const char *name;
	// These lines must match the log exactly, whereas held_at is compared as a prefix.
	std::vector<std::string> logged_before;
	const char *held_at; // the start of the held call's log line
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in failure
// messages.
void PrintTo(const hold_case &c, std::ostream *os)
{
	*os << c.name;
}

static std::vector<hold_case> start_up_holds()
{
	std::vector<std::string> before = {"signal 2", "signal 15"};
	std::vector<hold_case> holds;
	// Each step is held on its own log line, before the call takes effect;
	// the next step's lines before the hold are this one's plus its own.
	const std::pair<const char *, const char *> steps[] = {
	    {"Open", "open swapscope_bpf"},
	    {"Load", "load"},
	    {"Attach", "attach"},
	    {"SigintInstall", "signal 2"},
	    // Only the call's name: the rest of its line describes its arguments.
	    {"PerfBuffer", "perf_buffer__new"},
	};
	for (const auto &[name, line] : steps) {
		// The list is copied before this step's own line joins it. For Attach it holds both signal
		// installs, the open and the load, but not "attach".
		holds.push_back({name, before, line});
		// PerfBuffer has to stay last: its shortened line would otherwise enter the next step's
		// list and fail to match the full log line.
		before.push_back(line);
	}
	return holds;
}

class SwapscopeStartUpSignals : public testing::TestWithParam<hold_case>
{
};

TEST_P(SwapscopeStartUpSignals, SigintAndSigtermAreAbsorbedAndForgotten)
{
	std::string rec = some_record();
	held_run h = run_held(swapscope, "polls=1+" + rec + ",1+" + rec + ",-4",
	                      GetParam().logged_before, [](pid_t pid) {
		                      // Both handlers are in from before the open on.
		                      ASSERT_TRUE(catches(pid, SIGINT));
		                      // A failed assertion leaves just this lambda, so the signals below
		                      // are not sent to a process they would kill.
		                      ASSERT_TRUE(catches(pid, SIGTERM));
		                      // Repeating the pair checks that the handlers stay installed.
		                      // Pending signals of one number merge, so the number of deliveries
		                      // is not fixed and nothing here counts them.
		                      for (int i = 0; i < 3; i++) {
			                      kill(pid, SIGINT);
			                      kill(pid, SIGTERM);
		                      }
	                      });
	ASSERT_TRUE(h.result.exited) << "signal " << h.result.term_signal;
	EXPECT_EQ(h.result.exit_status, 0) << h.result.err;
	EXPECT_EQ(h.result.err, "");
	std::string line =
	    "pid->      42  prev_pid->      43  prev_prio->  120 prev_stata->    1   "
	    "next_pid->       0   next_prio->  120 \n";
	EXPECT_EQ(h.result.out, line + line) << "every record of every poll is printed";
	size_t polls = 0;
	// Searching backwards from position 0 can match only at the start, so this adds one for each
	// line that begins with "poll ".
	for (const auto &c : h.calls)
		polls += c.rfind("poll ", 0) == 0;
	EXPECT_EQ(polls, 3u) << "signals of the start-up must not end the poll loop";
	ASSERT_FALSE(h.calls.empty());
	// The log kept here starts with the held call itself; the lines before it were matched during
	// the hold.
	EXPECT_EQ(h.calls.front().rfind(GetParam().held_at, 0), 0u)
	    << "held at '" << h.calls.front() << "'";
	EXPECT_EQ(h.calls.back(), "destroy");
}

INSTANTIATE_TEST_SUITE_P(EachStep, SwapscopeStartUpSignals, testing::ValuesIn(start_up_holds()),
                         [](const testing::TestParamInfo<hold_case> &info) {
	                         return std::string(info.param.name);
                         });

TEST(SwapscopeSignals, WhenTheSigintInstallFailsSigintStillReachesSigHandler)
{
	// The count in sigfail covers SIGINT installs, not every install: 2 fails the one after the
	// attach and leaves SIGTERM's alone. A failed install keeps the earlier handler in place.
	held_run h = run_held(
	    swapscope, "sigfail=2",
	    {"signal 2", "signal 15", "open swapscope_bpf", "load", "attach", "signal 2 fails"},
	    [](pid_t pid) {
		    // Held writing "destroy", in the clean-up after the failure.
		    ASSERT_TRUE(catches(pid, SIGINT));
		    // Both signals land after the failure has been decided, so the status must still be 1
		    // and the clean-up must still finish.
		    kill(pid, SIGINT);
		    kill(pid, SIGTERM);
	    });
	ASSERT_TRUE(h.result.exited) << "ended by signal " << h.result.term_signal;
	EXPECT_EQ(h.result.exit_status, 1);
	EXPECT_EQ(h.result.err, "can't set signal handler: Invalid argument\n");
	// The log from the hold on has nothing but the clean-up: no perf buffer was made and no poll
	// ran.
	EXPECT_EQ(h.calls, std::vector<std::string>{"destroy"});
}

TEST(SwapscopeSignals, StopAndContinueInAWaitWithNothingReadyEndItWithZero)
{
	std::string rec = some_record();
	// On Linux, epoll_wait can fail with EINTR after a stop and SIGCONT even though no handler
	// ran, so resuming a suspended tracer ends it like an interrupted poll.
	expect_stop_in_wait_ends_with_zero(swapscope, "0+" + rec + "+" + rec, 2);
}

TEST(SwapscopeOutput, AFailedWriteIsToldOnceAndEndsTheRunWithItsCode)
{
	expect_output_failures(swapscope, some_record());
}
