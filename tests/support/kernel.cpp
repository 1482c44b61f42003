// SPDX-License-Identifier: BSD-2-Clause
#include "kernel.h"

#include "process.h"

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <thread>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <linux/bpf.h>
#include <sys/syscall.h>

// Runs tracers and helper workloads on the live kernel and observes them from outside, through
// /proc, signals and the bpf system call. Waiting is done by polling a condition within a time
// bound, and the outcome is then judged from the process's state or from what wait_for collects.
// The polls depend on a child staying a zombie until wait_for reaps it: until then its process ID
// can't pass to another process and its end can still be seen. So whoever spawns a process must
// call wait_for (or stop, for a workload) after the last look at it.
bool running_as_root()
{
	return geteuid() == 0;
}

bool kernel_has_kprobes()
{
	struct stat st;
	return stat("/sys/bus/event_source/devices/kprobe", &st) == 0;
}

std::string kernel_release()
{
	struct utsname u;
	uname(&u);
	return u.release;
}

std::string world_executable_copy(const std::string &path)
{
	std::string dir = temp_path("tracer-copy");
	mkdir(dir.c_str(), 0755);
	// mkdir's mode is cut by the umask (077 would leave 0700), chmod's isn't, so this is what lets
	// other users in.
	chmod(dir.c_str(), 0755);
	// The slash is kept, so /build/foo becomes dir + "/foo". The path must contain one: without it
	// substr would throw.
	std::string copy = dir + path.substr(path.find_last_of('/'));
	// The stream is a temporary, flushed and closed at the end of this statement. An exec of a
	// file still open for writing would fail with ETXTBSY.
	std::ofstream(copy, std::ios::binary) << read_file(path);
	chmod(copy.c_str(), 0755);
	return copy;
}

void remove_copy(const std::string &copy)
{
	unlink(copy.c_str());
	// rmdir takes only an empty directory, so the file has to go first.
	rmdir(copy.substr(0, copy.find_last_of('/')).c_str());
}

void ensure_tracefs()
{
	struct stat st;
	// Looks for an entry inside tracefs, since the mount point itself can exist with nothing
	// mounted on it.
	if (stat("/sys/kernel/tracing/events", &st) != 0)
		mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr);
}

// Returns once each name has its "tid" line in the output, or after 10 s without reporting which,
// so a later workload_tid can still give -1. Only the path with a wanted ID fills spawn_error; a
// failed plain spawn shows in started() alone.
static workload start_workload(const spawn_options &opts, const std::vector<std::string> &names,
                               pid_t wanted)
{
	workload w;
	w.proc = wanted > 0 ? spawn_with_pid(opts, wanted, &w.spawn_error) : spawn(opts);
	if (w.started())
		eventually(
		    [&] {
			    for (const auto &name : names)
				    if (workload_tid(w, name) <= 0)
					    return false;
			    return true;
		    },
		    std::chrono::seconds(10));
	return w;
}

workload start_pingpong(const std::string &name_a, const std::string &name_b, int pause_us,
                        pid_t wanted)
{
	return start_workload(command({tracer_path("sched_workload"), "pingpong", name_a, name_b,
	                               std::to_string(pause_us)}),
	                      {name_a, name_b}, wanted);
}

workload start_niced_pingpong(const std::string &name_a, int nice_a, const std::string &name_b,
                              int nice_b, int pause_us, pid_t wanted)
{
	// The program takes both nice values after the pause, not beside the names: ("a", 5, "b", -5,
	// 100) becomes "pingpong a b 100 5 -5".
	return start_workload(
	    command({tracer_path("sched_workload"), "pingpong", name_a, name_b,
	             std::to_string(pause_us), std::to_string(nice_a), std::to_string(nice_b)}),
	    {name_a, name_b}, wanted);
}

workload start_wake_two(const std::string &name, int pause_us, int rounds, pid_t wanted)
{
	return start_workload(command({tracer_path("sched_workload"), "wake-two", name,
	                               std::to_string(pause_us), std::to_string(rounds)}),
	                      {name}, wanted);
}

pid_t workload_tid(const workload &w, const std::string &name)
{
	for (const auto &line : split_lines(read_file(w.proc.stdout_path))) {
		// The space after the name keeps "guard" from matching the line of "guard-a".
		std::string prefix = "tid " + name + " ";
		if (line.rfind(prefix, 0) == 0)
			return (pid_t)std::stol(line.substr(prefix.size()));
	}
	return -1;
}

void stop(workload &w)
{
	// Also protects the kill below: a pid of -1 would signal every process we are allowed to
	// signal.
	if (!w.started())
		return;
	kill(w.proc.pid, SIGKILL);
	wait_for(w.proc, std::chrono::seconds(10));
	// wait_for removes the standard error file but leaves this one to the caller.
	unlink(w.proc.stdout_path.c_str());
	// Makes a second stop do nothing, so a test may stop a workload that TearDown will go through
	// again.
	w.proc.pid = -1;
}

bool has_epoll_fd(pid_t pid)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return false;
	bool found = false;
	while (struct dirent *e = readdir(d)) {
		// readlink adds no terminator; the zero fill and the byte held back supply it. "." and
		// ".." need no check, since readlink fails on a directory.
		char target[64] = {};
		std::string link = dir + "/" + e->d_name;
		if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
		    strcmp(target, "anon_inode:[eventpoll]") == 0)
			found = true;
	}
	closedir(d);
	return found;
}

bool wait_until_polling(pid_t pid, std::chrono::milliseconds timeout)
{
	if (!eventually([&] { return has_epoll_fd(pid); }, timeout))
		return false;
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	return true;
}

stop_rounds stop_and_continue(pid_t pid, int rounds)
{
	using namespace std::chrono_literals;
	stop_rounds s;
	// Needs a child nobody has reaped: once reaped, run_state gives 0 and this would never hold.
	auto ended = [&] { return run_state(pid) == 'Z'; };
	for (int i = 0; i < rounds; i++) {
		kill(pid, SIGSTOP);
		// A continue sent before the stop takes hold would cancel it. The
		// last continue may have ended it after the pause below.
		bool held = eventually([&] { return run_state(pid) == 'T' || ended(); }, 10s);
		if (ended()) {
			s.ended = true;
			break;
		}
		// Sent even when the stop was never seen, so that a late one doesn't leave the process
		// stopped for good.
		kill(pid, SIGCONT);
		if (!held) {
			s.stuck = true;
			break;
		}
		// Counted before the pause, so a round whose continue lets the process end is included;
		// one that finds it ended above is not.
		s.rounds++;
		// The pause is also the check for an end. It runs through 1, 4, 7, 10, 13, 16 and 19 ms,
		// then starts again at 1 with i = 7.
		if (eventually(ended, std::chrono::milliseconds(1 + i % 7 * 3))) {
			s.ended = true;
			break;
		}
	}
	return s;
}

process_result stop_and_continue_then_end(const process &p, int rounds, stop_rounds *s)
{
	*s = stop_and_continue(p.pid, rounds);
	EXPECT_FALSE(s->stuck) << "a stop never took hold";
	printf("%d stops and continues, %s\n", s->rounds,
	       s->ended ? "the last one ended it" : "then SIGINT");
	if (!s->ended)
		kill(p.pid, SIGINT);
	return wait_for(p, std::chrono::seconds(30));
}

// out_path is built from the member, not from the parameter, which has been moved from. That works
// because the class declares tracer before out_path.
tracer_test::tracer_test(std::string name)
    : tracer(std::move(name)), out_path(temp_path(tracer + ".out"))
{
}

void tracer_test::TearDown()
{
	for (auto &w : workloads)
		stop(w);
	unlink(out_path.c_str());
}

spawn_options tracer_test::tracer_command() const
{
	spawn_options opts = command({tracer_path(tracer)});
	opts.stdout_path = out_path;
	opts.file_size_limit = tracer_output_limit;
	return opts;
}

// Nothing here keeps the process, so the test has to reap it with wait_for before TearDown removes
// the output file.
process tracer_test::start_tracer() const
{
	return spawn(tracer_command());
}

// Callers zero the whole union first: the kernel rejects a command whose unused bytes aren't zero.
static long bpf_call(int cmd, union bpf_attr *attr)
{
	return syscall(SYS_bpf, cmd, attr, sizeof(*attr));
}

int enable_bpf_stats()
{
	union bpf_attr attr = {};
	attr.enable_stats.type = BPF_STATS_RUN_TIME;
	return (int)bpf_call(BPF_ENABLE_STATS, &attr);
}

std::vector<unsigned> bpf_program_ids(pid_t pid)
{
	std::vector<unsigned> ids;
	std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return ids;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream info(dir + "/" + e->d_name);
		std::string line;
		// The value starts after the 8 characters of "prog_id:", and stoul skips the blank before
		// it. Descriptors of other kinds have no such line and add nothing.
		while (std::getline(info, line))
			if (line.rfind("prog_id:", 0) == 0) {
				// A link names its program too: each ID once.
				unsigned id = (unsigned)std::stoul(line.substr(8));
				if (std::find(ids.begin(), ids.end(), id) == ids.end())
					ids.push_back(id);
			}
	}
	closedir(d);
	return ids;
}

int bpf_program_fd(unsigned id)
{
	union bpf_attr attr = {};
	attr.prog_id = id;
	return (int)bpf_call(BPF_PROG_GET_FD_BY_ID, &attr);
}

long long bpf_program_runs(int prog_fd)
{
	struct bpf_prog_info info = {};
	union bpf_attr attr = {};
	attr.info.bpf_fd = (unsigned)prog_fd;
	attr.info.info_len = sizeof(info);
	attr.info.info = (unsigned long long)(uintptr_t)&info;
	if (bpf_call(BPF_OBJ_GET_INFO_BY_FD, &attr) != 0)
		return -1;
	return (long long)info.run_cnt;
}

// Ended, but not yet reaped.
static bool has_ended(pid_t pid)
{
	// With WNOHANG, waitid also returns 0 when the child is still running, so only si_pid tells
	// the cases apart and it must start as 0. WNOWAIT leaves the zombie for wait_for.
	siginfo_t info = {};
	return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
	       info.si_pid == pid;
}

void expect_output_failures_on_the_kernel(const std::string &tracer)
{
	struct target {
		const char *name;
		std::function<void(spawn_options &)> set;
		int status;
		std::string message;
	};
	const target targets[] = {
	    {"/dev/full", [](spawn_options &o) { o.stdout_path = "/dev/full"; }, ENOSPC,
	     "Failed to write to standard output: No space left on device\n"},
	    // Without a guard the first descriptor libbpf opens would be the
	    // standard output, and the lines would go into a BPF object.
	    {"closed", [](spawn_options &o) { o.stdout_closed = true; }, EBADF,
	     "Failed to write to standard output: Bad file descriptor\n"},
	};
	for (const auto &t : targets) {
		SCOPED_TRACE(t.name);
		spawn_options opts = command({tracer_path(tracer)});
		t.set(opts);
		process p = spawn(opts);
		// Busy, it fails a block and ends by itself; idle, a SIGINT ends
		// it and the last flush fails, since every CPU's idle task
		// switching out is a record of both tracers.
		auto ended = [&] { return has_ended(p.pid); };
		eventually([&] { return ended() || has_epoll_fd(p.pid); },
		           std::chrono::seconds(30));
		// Two seconds: the loop forgets a signal that comes before it begins.
		if (!eventually(ended, std::chrono::seconds(2)))
			kill(p.pid, SIGINT);
		// No unlink of p.stdout_path follows: in the first case it is /dev/full itself, in the
		// second no file was created.
		process_result r = wait_for(p, std::chrono::seconds(30));
		ASSERT_TRUE(r.exited)
		    << (r.timed_out ? "timed out" : "signal ") << r.term_signal << "\n"
		    << r.err;
		EXPECT_EQ(r.exit_status, t.status) << r.err;
		// Must stop here on a shorter text, or the subtraction below would wrap around.
		ASSERT_GE(r.err.size(), t.message.size()) << r.err;
		EXPECT_EQ(r.err.substr(r.err.size() - t.message.size()), t.message) << r.err;
		// The first match must be the one at the end. With 100 bytes of errors and the 60-byte
		// /dev/full message that is offset 40; an earlier copy would give a smaller one.
		EXPECT_EQ(r.err.find("Failed to write"), r.err.size() - t.message.size())
		    << "said once";
	}
}

// What a process holds at a descriptor: the link's target and the access
// mode it was opened with; an empty target when it can't be read.
struct held_descriptor {
	std::string target;
	int access = -1; // O_RDONLY, O_WRONLY or O_RDWR
};

static held_descriptor descriptor_of(pid_t pid, int fd)
{
	held_descriptor d;
	std::string proc = "/proc/" + std::to_string(pid);
	char target[256] = {};
	if (readlink((proc + "/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1) <= 0)
		return d;
	std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
	std::string line;
	// The flags are octal: 0100002 read in base 8 and masked with O_ACCMODE gives 2, which is
	// O_RDWR.
	while (std::getline(info, line))
		if (line.rfind("flags:", 0) == 0)
			d.access = (int)(std::stoul(line.substr(6), nullptr, 8) & O_ACCMODE);
	d.target = target;
	return d;
}

void expect_closed_streams_guarded_on_the_kernel(
    const std::string &tracer, int attach_error,
    const std::function<bool(const std::string &)> &line_ok)
{
	using namespace std::chrono_literals;
	const struct {
		const char *name;
		bool closed[3];
	} cases[] = {
	    {"stdin closed", {true, false, false}},
	    {"stderr closed", {false, false, true}},
	    {"all three closed", {true, true, true}},
	};
	// Records for runqwait too: a process that wakes another, then blocks.
	workload helper = start_pingpong("guard-a", "guard-b", 1000);
	ASSERT_TRUE(helper.started());
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		spawn_options opts = command({tracer_path(tracer)});
		opts.stdin_closed = c.closed[0];
		opts.stdout_closed = c.closed[1];
		opts.stderr_closed = c.closed[2];
		opts.file_size_limit = tracer_output_limit;
		process p = spawn(opts);
		// Read while it polls, when libbpf has opened all it keeps. With
		// standard output closed too, it may fail its first block and
		// end before it is seen.
		bool seen_polling = false;
		held_descriptor held[3];
		eventually(
		    [&] {
			    if (has_ended(p.pid))
				    return true;
			    if (!has_epoll_fd(p.pid))
				    return false;
			    for (int fd = 0; fd <= 2; fd++)
				    held[fd] = descriptor_of(p.pid, fd);
			    // Asked again after the reads: had it ended meanwhile, the links could have been
			    // empty, and held would prove nothing.
			    seen_polling = !has_ended(p.pid);
			    return true;
		    },
		    30s);
		// Long enough for its loop to have begun, short enough that a busy
		// machine's lines stay far below the limit.
		if (!eventually([&] { return has_ended(p.pid); }, 500ms))
			kill(p.pid, SIGINT);
		process_result r = wait_for(p, 30s);
		unlink(p.stdout_path.c_str());
		// Checks in this loop are EXPECT with continue, not ASSERT, which would return from the
		// function and skip the stop of the helper at the end.
		EXPECT_TRUE(r.exited) << (r.timed_out ? "timed out" : "signal ") << r.term_signal;
		if (!r.exited)
			continue;
		if (attach_error) {
			EXPECT_EQ(r.exit_status, attach_error);
			EXPECT_EQ(r.out, "");
			continue;
		}
		EXPECT_EQ(r.exit_status, c.closed[1] ? EBADF : 0) << r.err;
		if (!c.closed[1]) {
			EXPECT_TRUE(seen_polling) << "never seen polling";
			EXPECT_FALSE(r.out.empty());
			// split_lines returns an unterminated tail like any other line, so a cut has to be
			// looked for here.
			EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << "a line was cut";
			size_t off = 0;
			// off grows with each bad line, but only the first three are printed: ten bad lines
			// give three messages and a count of 10.
			for (const auto &line : split_lines(r.out))
				if (!line_ok(line) && off++ < 3)
					ADD_FAILURE() << "off layout: '" << line << "'";
			EXPECT_EQ(off, 0u) << "lines off layout";
		}
		if (!seen_polling)
			continue;
		for (int fd = 0; fd <= 2; fd++) {
			if (!c.closed[fd])
				continue;
			// BPF objects, perf events and epoll instances all have link targets that begin with
			// "anon_inode:".
			EXPECT_EQ(held[fd].target.rfind("anon_inode:", 0), std::string::npos)
			    << "descriptor " << fd << " is libbpf's: " << held[fd].target;
			EXPECT_EQ(held[fd].access, O_RDONLY)
			    << "descriptor " << fd << " (" << held[fd].target
			    << ") must fail every write";
		}
	}
	stop(helper);
}
