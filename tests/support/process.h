// SPDX-License-Identifier: BSD-2-Clause
// Runs a program under test as a real process: argv, environment, standard
// streams captured in files, signals sent on a schedule, optional dropped
// privileges, and its end (status or signal) observed with a time bound.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct spawn_options {
	std::vector<std::string> argv;
	std::vector<std::string> env; // "NAME=value", added to the inherited environment
	std::string stdout_path;      // empty: a fresh temporary file
	bool stdout_closed = false;   // start with descriptor 1 closed (stdout_path unused)
	int stdout_fd = -1;           // else this descriptor (a pipe's end) as standard output
	bool stdin_closed = false;    // start with descriptor 0 closed (else /dev/null)
	bool stderr_closed = false;   // start with descriptor 2 closed (nothing is captured)
	bool drop_privileges = false; // run as nobody with no capabilities
	// Run as nobody (uid and gid 65534, no groups) with exactly these
	// capabilities (CAP_* numbers), effective and ambient, so that they
	// survive the exec. Needs root; overrides drop_privileges.
	std::optional<std::vector<int>> capabilities;
	// RLIMIT_FSIZE in bytes, SIGXFSZ ignored: writes past it fail with EFBIG,
	// as on a file system that has filled up. 0: no limit set.
	unsigned long long file_size_limit = 0;
};

inline spawn_options command(std::vector<std::string> argv)
{
	spawn_options opts;
	opts.argv = std::move(argv);
	return opts;
}

struct process {
	pid_t pid = -1;
	std::string stdout_path;
	std::string stderr_path;
};

struct process_result {
	bool timed_out = false;
	bool exited = false;
	int exit_status = -1; // when exited
	int term_signal = 0;  // when ended by a signal
	std::string out;
	std::string err;
};

// Starts the program with every signal at its default action and an empty
// signal mask, whatever the test runner inherited.
process spawn(const spawn_options &opts);

// As spawn, but the new process gets exactly the process ID asked for
// (clone3 with set_tid; needs root). On failure pid is -1 and *error holds
// errno: EEXIST when the ID is taken.
process spawn_with_pid(const spawn_options &opts, pid_t wanted, int *error);

// A fork whose child gets exactly the process ID asked for (clone3 with
// set_tid; needs root): 0 in the child, the ID in the parent, or -1 with
// errno, EEXIST when the ID is taken. The child shares nothing with the
// parent's threads: only async-signal-safe calls until it execs or exits.
pid_t fork_with_pid(pid_t wanted);

// The effective capability set of a running process (CapEff), or ~0 when it
// can't be read.
unsigned long long effective_capabilities(pid_t pid);
unsigned long long capability_mask(const std::vector<int> &caps);

// Makes sure the kernel hands out IDs up to at least this one.
void ensure_pid_max(pid_t at_least);

// Waits for the end; a process still running after the timeout is killed and
// reported as timed out.
process_result wait_for(const process &p, std::chrono::milliseconds timeout);

process_result run(const spawn_options &opts, std::chrono::milliseconds timeout);

// The state letter of /proc/PID/stat ('S' asleep, 'T' stopped, 'Z' ended
// but not reaped...), or 0 when there is no such process.
char run_state(pid_t pid);

// Polls until the predicate holds or the time is up.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

std::string read_file(const std::string &path);
// At most max_bytes from the start: for a file that may still be growing.
std::string read_head(const std::string &path, size_t max_bytes);
std::string temp_path(const std::string &stem);
std::vector<std::string> split_lines(const std::string &text);

// The tracers' time text for a four-digit year: "YYYY-MM-DD hh:mm:ss.mmm".
bool is_time_text(const std::string &s);

// Where the tracers are: $TRACER_DIR, else the build's bin directory, else the
// directory of the running test binary (the guest puts everything in /bin).
std::string tracer_path(const std::string &name);
