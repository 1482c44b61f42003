// SPDX-License-Identifier: BSD-2-Clause
#include "scripted.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Runs a tracer with its libbpf scripted through FAKE_LIBBPF, then checks its exit status, its
// streams and the log of calls it made. run_scripted is the plain path of spawn, wait and collect,
// and the exit-table and output-failure checks build on it. Two other helpers spawn the process
// themselves because they must act on it midway: one stops it while it sleeps in a poll, the other
// holds it at a full log pipe. Both collect the log before unlinking its path.
scripted_run run_scripted(const std::string &binary, const std::string &script,
                          const std::vector<std::string> &args,
                          const std::function<void(spawn_options &)> &adjust)
{
	std::string log = temp_path("fake_libbpf.log");
	std::string out = temp_path("stdout");
	spawn_options opts;
	opts.argv = {binary};
	opts.argv.insert(opts.argv.end(), args.begin(), args.end());
	opts.env = {"FAKE_LIBBPF=" + script, "FAKE_LIBBPF_LOG=" + log};
	opts.stdout_path = out;
	if (adjust)
		adjust(opts);
	scripted_run r;
	r.result = run(opts, std::chrono::seconds(30));
	r.calls = split_lines(read_file(log));
	r.stdout_text = r.result.out;
	unlink(log.c_str());
	// Removes the temporary path made here, not opts.stdout_path, which adjust may have pointed at
	// a device such as /dev/full.
	unlink(out.c_str());
	return r;
}

size_t poll_count(const scripted_run &r)
{
	size_t n = 0;
	for (const auto &c : r.calls)
		n += c.rfind("poll ", 0) == 0;
	return n;
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of its bytes.
void PrintTo(const exit_case &c, std::ostream *os)
{
	*os << c.name;
}

// The name becomes part of the test's name, so each row needs a unique one made of letters, digits
// or underscores.
std::string exit_case_name(const testing::TestParamInfo<exit_case> &info)
{
	return info.param.name;
}

void expect_exit(const std::string &binary, const exit_case &c)
{
	scripted_run r = run_scripted(binary, c.script);
	// A fatal failure returns from here, so exit_status is compared only for a run that really
	// exited.
	ASSERT_TRUE(r.result.exited)
	    << (r.result.timed_out ? "the loop did not end" : "signal ") << r.result.term_signal;
	EXPECT_EQ(r.result.exit_status, c.status);
	EXPECT_EQ(r.result.err, c.stderr_text);
	EXPECT_EQ(r.stdout_text, c.stdout_text);
	EXPECT_EQ(poll_count(r), c.polls);
	size_t destroys = 0;
	for (const auto &call : r.calls)
		destroys += call == "destroy";
	EXPECT_EQ(destroys, 1u);
}

// Open and load failures expect a flat 1, while attach and poll errors expect the negated code cut
// to the 8 bits an exit status keeps: -300 becomes 300, and 300 - 256 = 44. The polls column
// counts script steps up to the one that ends the loop, so "0*5,-4" gives 5 + 1 = 6. A result of
// -4 (EINTR) is a normal end with status 0.
std::vector<exit_case> shared_exit_cases(int sig_int_install)
{
	return {
	    {"OpenFails", "open=-22", 1, "Failed to open BPF skeleton\n", "", 0},
	    {"LoadFails", "load=-1", 1, "Failed to open BPF skeleton\n", "", 0},
	    {"AttachFails", "attach=-2", 2, "Failed to attach BPF skeleton\n", "", 0},
	    {"AttachFailsLowBits", "attach=-300", 44, "Failed to attach BPF skeleton\n", "", 0},
	    {"SigintHandlerFails", "sigfail=" + std::to_string(sig_int_install), 1,
	     "can't set signal handler: Invalid argument\n", "", 0},
	    {"PerfBufferFails", "pbnew=12", 1, "Failed to create perf buffer\n", "", 0},
	    {"InterruptedWait", "polls=0*5,-4", 0, "", "", 6},
	    {"InterruptedFirstWait", "polls=-4", 0, "", "", 1},
	    {"PollError", "polls=0*3,-1", 1, "", "Error polling perf buffer: -1\n", 4},
	    {"PollErrorLowBits", "polls=-300", 44, "", "Error polling perf buffer: -300\n", 1},
	    // Each loss notice is told, and the run goes on as before.
	    {"LossNoticesAreTold", "polls=0~7@3~18446744073709551615@0,2~1@15,0,-4", 0,
	     "Lost 7 records on CPU 3\nLost 18446744073709551615 records on CPU 0\n"
	     "Lost 1 records on CPU 15\n",
	     "", 4},
	};
}

void expect_stop_in_wait_ends_with_zero(const std::string &binary, const std::string &records_step,
                                        size_t lines)
{
	using namespace std::chrono_literals;
	std::string log = temp_path("fake_libbpf.log");
	// The records are poll 1 and the long wait is poll 2. Were the loop to go on after the wait,
	// the final -5 would end it with a nonzero status.
	spawn_options opts = command({binary});
	// Long enough that only the signal can have ended the wait in time.
	opts.env = {"FAKE_LIBBPF=polls=" + records_step + ",wait:30000,-5",
	            "FAKE_LIBBPF_LOG=" + log};
	process p = spawn(opts);
	std::string wchan = "/proc/" + std::to_string(p.pid) + "/wchan";
	// State 'S' alone could be a sleep elsewhere, such as during start-up; the wchan text pins it
	// to the epoll wait.
	bool waiting = eventually(
	    [&] { return run_state(p.pid) == 'S' && read_file(wchan) == "do_epoll_wait"; }, 10s);
	EXPECT_TRUE(waiting) << "never seen asleep in its wait: state " << run_state(p.pid)
	                     << ", wchan " << read_file(wchan);
	if (waiting) {
		// On Linux a stop followed by SIGCONT makes epoll_wait fail with EINTR even when no
		// handler is installed.
		kill(p.pid, SIGSTOP);
		// A SIGCONT sent before the stop takes hold would cancel it.
		EXPECT_TRUE(eventually([&] { return run_state(p.pid) == 'T'; }, 10s))
		    << "the stop never took hold";
		kill(p.pid, SIGCONT);
	}
	process_result r = wait_for(p, 10s);
	std::vector<std::string> calls = split_lines(read_file(log));
	// Both files go before the fatal assertions below, which would otherwise return and leave them
	// behind.
	unlink(log.c_str());
	unlink(p.stdout_path.c_str());
	ASSERT_FALSE(r.timed_out) << "the stop and continue did not end the wait";
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(split_lines(r.out).size(), lines) << r.out;
	EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << "a line was cut";
	std::vector<std::string> tail = {"poll 2 timeout=100 -> -4", "perf_buffer__free",
	                                 "destroy"};
	// Guards the iterator arithmetic below: with fewer than three calls, end() - 3 would point
	// before the beginning.
	ASSERT_GE(calls.size(), tail.size());
	EXPECT_EQ(std::vector<std::string>(calls.end() - (long)tail.size(), calls.end()), tail)
	    << "the interrupted wait is the last poll";
}

void expect_output_failures(const std::string &binary, const std::string &record)
{
	struct target {
		const char *name;
		std::function<void(spawn_options &)> adjust;
		int status;
		const char *message;
	};
	const target targets[] = {
	    {"/dev/full", [](spawn_options &o) { o.stdout_path = "/dev/full"; }, ENOSPC,
	     "Failed to write to standard output: No space left on device\n"},
	    {"closed", [](spawn_options &o) { o.stdout_closed = true; }, EBADF,
	     "Failed to write to standard output: Bad file descriptor\n"},
	};
	// Builds one step that returns 1 and delivers the record 300 times: "polls=1+REC+REC...".
	std::string many = "polls=1";
	for (int i = 0; i < 300; i++)
		many += "+" + record;
	struct run_case {
		const char *name;
		std::string script;
		// A count of 1 for "many records" shows that the twenty idle polls scripted after it were
		// never reached.
		size_t polls;
		int status; // 0: the write error's
	};
	const run_case runs[] = {
	    // Blocks fail while the first poll delivers: the loop ends after it.
	    {"many records", many + ",0*20,-4", 1, 0},
	    // One line waits in the buffer until main returns.
	    {"one record", "polls=1+" + record + ",0,-4", 3, 0},
	    // The poll-error line is the only one; the failed poll's status stays.
	    {"poll-error line", "polls=-5", 1, 5},
	};
	for (const auto &t : targets) {
		for (const auto &c : runs) {
			SCOPED_TRACE(std::string(t.name) + ", " + c.name);
			scripted_run r = run_scripted(binary, c.script, {}, t.adjust);
			ASSERT_TRUE(r.result.exited)
			    << (r.result.timed_out ? "timed out" : "signal ")
			    << r.result.term_signal;
			// A nonzero status in the row wins over the write error's, so the failed poll still
			// exits with 5, where the other rows expect ENOSPC or EBADF.
			EXPECT_EQ(r.result.exit_status, c.status ? c.status : t.status);
			EXPECT_EQ(r.result.err, t.message);
			EXPECT_EQ(poll_count(r), c.polls);
			size_t destroys = 0;
			for (const auto &call : r.calls)
				destroys += call == "destroy";
			EXPECT_EQ(destroys, 1u);
		}
	}
}

// Returns the hexadecimal SigCgt mask, or 0 when the process is gone, which reads as no handlers.
static unsigned long long caught_signals(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(status, line))
		if (line.rfind("SigCgt:", 0) == 0)
			return std::stoull(line.substr(7), nullptr, 16);
	return 0;
}

bool catches(pid_t pid, int sig)
{
	// Signal n is bit n - 1, so SIGINT (2) is tested at bit 1. The shift binds tighter than the &.
	return caught_signals(pid) >> (sig - 1) & 1;
}

held_run run_held(const std::string &binary, const std::string &script,
                  const std::vector<std::string> &logged_before,
                  const std::function<void(pid_t)> &while_held)
{
	held_run h; // calls: those from the hold point on
	std::string fifo = temp_path("fake-libbpf-log");
	// Checks here are EXPECT because ASSERT needs a function that returns void.
	EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
	// Open for reading and writing: no wait for a peer, and the tracer never
	// meets a pipe without a reader.
	int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	EXPECT_GE(fd, 0) << strerror(errno);
	size_t room = 0;
	for (const auto &l : logged_before)
		room += l.size() + 1;
	size_t capacity = (size_t)fcntl(fd, F_GETPIPE_SZ);
	// Leaves free exactly the bytes of the named lines with their newlines. With a capacity of
	// 65536 and the lines "open" and "load", room is 5 + 5 = 10 and the fill 65526. The named
	// lines together must fit in the pipe.
	std::string fill(capacity - room, '#');
	EXPECT_EQ(write(fd, fill.data(), fill.size()), (ssize_t)fill.size());

	spawn_options opts = command({binary});
	opts.env = {"FAKE_LIBBPF=" + script, "FAKE_LIBBPF_LOG=" + fifo};
	process p = spawn(opts);
	bool full = eventually(
	    [&] {
		    int n = 0;
		    return ioctl(fd, FIONREAD, &n) == 0 && (size_t)n == capacity;
	    },
	    std::chrono::seconds(10));
	EXPECT_TRUE(full) << "the log lines before the hold point are not the ones named";
	if (full)
		while_held(p.pid);

	std::string log;
	// O_NONBLOCK makes read fail once the pipe is empty, which ends the loop; end of file can't
	// come while fd itself holds the write side open.
	auto drain = [&] {
		char buf[4096];
		ssize_t n;
		while ((n = read(fd, buf, sizeof(buf))) > 0)
			log.append(buf, (size_t)n);
	};
	// Drained throughout: the rest of a run may log more than a pipe holds.
	std::atomic<bool> ended = false;
	std::thread drainer([&] {
		while (!ended) {
			drain();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	});
	h.result = wait_for(p, std::chrono::seconds(30));
	ended = true;
	// The join must come before the last drain, since both append to log; that drain picks up what
	// was written after the thread's last pass.
	drainer.join();
	drain();
	close(fd);
	unlink(fifo.c_str());
	unlink(p.stdout_path.c_str());
	// The fill has no newline and would run into the first call, so it is cut off by length before
	// splitting.
	h.calls = split_lines(log.substr(std::min(log.size(), fill.size())));
	EXPECT_TRUE(h.calls.size() >= logged_before.size() &&
	            std::equal(logged_before.begin(), logged_before.end(), h.calls.begin()));
	h.calls.erase(h.calls.begin(),
	              h.calls.begin() + (long)std::min(h.calls.size(), logged_before.size()));
	return h;
}
