// SPDX-License-Identifier: BSD-2-Clause
// Runs a tracer built against the scripted libbpf fake (see fake_libbpf.cpp)
// and reads back the calls it made.
#pragma once

#include "process.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct scripted_run {
	process_result result;
	std::vector<std::string> calls; // the fake's log, one call a line
	std::string stdout_text;        // what reached the stdout file
};

// FAKE_LIBBPF=script; extra arguments go to the program's command line;
// adjust may change the spawn options (standard output, limits) last.
scripted_run run_scripted(const std::string &binary, const std::string &script,
                          const std::vector<std::string> &args = {},
                          const std::function<void(spawn_options &)> &adjust = {});

// The calls named "poll ..." in a run's log.
size_t poll_count(const scripted_run &r);

template <typename T> std::string hex_record(const T &record)
{
	static const char digits[] = "0123456789abcdef";
	const auto *b = reinterpret_cast<const unsigned char *>(&record);
	std::string s;
	for (size_t i = 0; i < sizeof(T); i++) {
		s += digits[b[i] >> 4];
		s += digits[b[i] & 15];
	}
	return s;
}

// One row of a tracer's exit table: a script, and what must come out of it.
struct exit_case {
	const char *name;
	std::string script;
	int status;
	const char *stderr_text;
	const char *stdout_text;
	size_t polls; // how many polls ran
};

void PrintTo(const exit_case &c, std::ostream *os);
std::string exit_case_name(const testing::TestParamInfo<exit_case> &info);

// Runs the row: status, both streams, the polls made, and the skeleton
// destroyed exactly once whichever way out was taken.
void expect_exit(const std::string &binary, const exit_case &c);

// The rows every tracer shares: each start-up failure, and the poll results
// that end any loop. sig_int_install says which signal(SIGINT, ...) call of
// the program installs sig_int.
std::vector<exit_case> shared_exit_cases(int sig_int_install);

// Standard output that can't take the lines (/dev/full, closed), with the
// record given delivered many times in one poll (the failure shows at a
// block's write, and the loop ends after that poll) or once (it shows only at
// the last flush): one message on standard error, the error's code as status.
void expect_output_failures(const std::string &binary, const std::string &record);

// The fake opens its log for every call. With the log a pipe that the test
// has filled but for the lines named, the tracer blocks writing the next one,
// at a known point of its run, while the test acts; then the pipe is drained
// and the run goes on to its end.
struct held_run {
	process_result result;
	std::vector<std::string> calls;
};

held_run run_held(const std::string &binary, const std::string &script,
                  const std::vector<std::string> &logged_before,
                  const std::function<void(pid_t)> &while_held);

// Runs the script, whose poll after the records_step (a STEP of the fake:
// RESULT+HEX...) really waits. Once the tracer sleeps in that wait, a real
// SIGSTOP and then SIGCONT must end the wait with -EINTR, and the run with
// status 0, the lines of those records written whole and no poll after it.
void expect_stop_in_wait_ends_with_zero(const std::string &binary, const std::string &records_step,
                                        size_t lines);

// Whether the process has a handler of its own for the signal.
bool catches(pid_t pid, int sig);
