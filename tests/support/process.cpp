// SPDX-License-Identifier: BSD-2-Clause
#include "process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts child processes under chosen conditions, waits for them within a time limit and gathers
// their status and output. All strings and file names are built before the fork; the child then
// sets signals, streams, file size limit and user, in that order, and execs. A step that fails in
// the child ends it with status 127 and a message on its standard error, so the parent learns of
// it only through wait_for. wait_for reads both output files but deletes only the one for standard
// error; the other belongs to the caller, or to run when the caller gave no path.
extern char **environ;

// Only makes up a name and creates nothing. The process ID separates test programs running at once
// and the counter separates calls: "out" in process 812 gives /tmp/out.812.1, then /tmp/out.812.2.
std::string temp_path(const std::string &stem)
{
	static int serial = 0;
	const char *dir = getenv("TMPDIR");
	std::string base = dir && *dir ? dir : "/tmp";
	return base + "/" + stem + "." + std::to_string(getpid()) + "." + std::to_string(++serial);
}

// Reads to the end instead of asking for the size, which /proc files report as 0. A file that
// can't be opened gives an empty string.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

std::string read_head(const std::string &path, size_t max_bytes)
{
	std::ifstream in(path, std::ios::binary);
	std::string head(max_bytes, '\0');
	in.read(head.data(), (std::streamsize)max_bytes);
	head.resize((size_t)in.gcount());
	return head;
}

char run_state(pid_t pid)
{
	std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	// The command name may itself hold spaces and parentheses, so the state is found from the last
	// one: in "42 (a (b) c) T 1" it is two characters on, the T. A process that is gone gives 0.
	size_t paren = stat.rfind(')');
	return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	// "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a": a final newline adds no empty
	// line.
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos) {
			lines.push_back(text.substr(start)); // an unterminated tail
			break;
		}
		lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return lines;
}

bool is_time_text(const std::string &s)
{
	static const char form[] = "dddd-dd-dd dd:dd:dd.ddd"; // d: a digit
	// sizeof counts the terminator, so the text must have 23 characters.
	if (s.size() != sizeof(form) - 1)
		return false;
	for (size_t i = 0; i < s.size(); i++)
		if (form[i] == 'd' ? !isdigit((unsigned char)s[i]) : s[i] != form[i])
			return false;
	return true;
}

// _exit, not exit: the child holds copies of the parent's stdio buffers and exit handlers, which
// must not be flushed or run twice.
[[noreturn]] static void child_fail(const char *what)
{
	dprintf(2, "spawn: %s: %s\n", what, strerror(errno));
	_exit(127);
}

// Everything the child needs, prepared before the fork: after it, only
// async-signal-safe calls until the exec.
struct exec_plan {
	std::vector<std::string> env_store, args;
	std::vector<char *> envp, argv;
};

static void prepare(const spawn_options &opts, process &p, exec_plan &plan)
{
	p.stdout_path = opts.stdout_path.empty() ? temp_path("out") : opts.stdout_path;
	p.stderr_path = temp_path("err");
	for (char **e = environ; *e; e++)
		plan.env_store.emplace_back(*e);
	for (const auto &e : opts.env)
		plan.env_store.push_back(e);
	// Pointers are taken only once the vector is complete, since growing it moves the strings.
	// They stay valid while the plan lives, so it must outlast the exec.
	for (auto &e : plan.env_store)
		plan.envp.push_back(e.data());
	plan.envp.push_back(nullptr);
	plan.args = opts.argv;
	for (auto &a : plan.args)
		plan.argv.push_back(a.data());
	plan.argv.push_back(nullptr);
}

[[noreturn]] static void exec_child(const spawn_options &opts, const process &p, exec_plan &plan);

process spawn(const spawn_options &opts)
{
	process p;
	exec_plan plan;
	prepare(opts, p, plan);
	p.pid = fork();
	if (p.pid == 0)
		exec_child(opts, p, plan);
	return p;
}

// clone3 with no flags and no stack behaves like fork, and SIGCHLD as exit signal lets a plain
// waitpid reap the child. It returns 0 in the child, and -1 with errno set on failure, such as
// EEXIST when the ID is taken.
pid_t fork_with_pid(pid_t wanted)
{
	pid_t tid = wanted;
	struct clone_args args = {};
	args.exit_signal = SIGCHLD;
	args.set_tid = reinterpret_cast<uintptr_t>(&tid);
	args.set_tid_size = 1;
	return (pid_t)syscall(SYS_clone3, &args, sizeof(args));
}

process spawn_with_pid(const spawn_options &opts, pid_t wanted, int *error)
{
	process p;
	exec_plan plan;
	prepare(opts, p, plan);
	pid_t got = fork_with_pid(wanted);
	if (got == 0)
		exec_child(opts, p, plan);
	if (got < 0) {
		*error = errno;
		p.pid = -1;
		return p;
	}
	p.pid = got;
	return p;
}

// The 64-bit one matters for capabilities above 31: {1, 38} gives 0x4000000002.
unsigned long long capability_mask(const std::vector<int> &caps)
{
	unsigned long long mask = 0;
	for (int cap : caps)
		mask |= 1ull << cap;
	return mask;
}

// An unreadable status gives all bits set, so that it can't pass for a process without
// capabilities.
unsigned long long effective_capabilities(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(status, line))
		if (line.rfind("CapEff:", 0) == 0)
			return std::stoull(line.substr(7), nullptr, 16);
	return ~0ull;
}

void ensure_pid_max(pid_t at_least)
{
	std::ifstream in("/proc/sys/kernel/pid_max");
	long current = 0;
	in >> current;
	// pid_max is one above the highest ID handed out: for 32768 it must be at least 32769. A
	// larger limit is left as it is.
	if (current <= at_least)
		std::ofstream("/proc/sys/kernel/pid_max") << at_least + 1;
}

// Child: default dispositions and an empty mask, then the streams.
[[noreturn]] static void exec_child(const spawn_options &opts, const process &p, exec_plan &plan)
{
	// Ignored signals and the blocked mask survive an exec, so a SIGINT ignored by the test's own
	// parent would otherwise be ignored by the program too. The calls for SIGKILL and SIGSTOP fail
	// harmlessly.
	for (int sig = 1; sig < NSIG; sig++)
		signal(sig, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	int out = opts.stdout_closed ? -1
	          : opts.stdout_fd >= 0
	              ? opts.stdout_fd
	              : open(p.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int err = opts.stderr_closed
	              ? -1
	              : open(p.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int in = opts.stdin_closed ? -1 : open("/dev/null", O_RDONLY);
	if ((out < 0 && !opts.stdout_closed) || (err < 0 && !opts.stderr_closed) ||
	    (in < 0 && !opts.stdin_closed))
		child_fail("open");
	const struct {
		int from;
		bool closed;
	} streams[] = {
	    {in, opts.stdin_closed}, {out, opts.stdout_closed}, {err, opts.stderr_closed}};
	for (int fd = 0; fd <= 2; fd++) {
		if (streams[fd].closed)
			close(fd);
		else
			dup2(streams[fd].from, fd);
	}
	// Only the standard descriptors go on to the program.
	for (int fd : {in, out, err})
		if (fd > 2)
			close(fd);
	// With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
	// program. This has to follow the loop above, which would set the signal back to its default.
	if (opts.file_size_limit > 0) {
		signal(SIGXFSZ, SIG_IGN); // an ignored signal stays ignored across exec
		struct rlimit limit = {(rlim_t)opts.file_size_limit, (rlim_t)opts.file_size_limit};
		if (setrlimit(RLIMIT_FSIZE, &limit))
			child_fail("setrlimit");
	}
	// The groups are changed before the user, since setuid gives up the right to do so. When both
	// options are set, this branch wins over drop_privileges.
	if (opts.capabilities) {
		// Keep the permitted set across the change of user, then narrow
		// it to the set asked for and raise that into the ambient set,
		// which is what a non-root exec keeps.
		if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) || setgroups(0, nullptr) || setgid(65534) ||
		    setuid(65534))
			child_fail("change user");
		// Version 3 spreads the sets over two 32-bit words: capability 38 is bit 6 of data[1]. The
		// inheritable bit is needed as well, because a capability can be raised into the ambient
		// set only when it is both permitted and inheritable.
		struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
		struct __user_cap_data_struct data[2] = {};
		for (int cap : *opts.capabilities) {
			data[cap / 32].effective |= 1u << (cap % 32);
			data[cap / 32].permitted |= 1u << (cap % 32);
			data[cap / 32].inheritable |= 1u << (cap % 32);
		}
		if (syscall(SYS_capset, &header, data))
			child_fail("capset");
		for (int cap : *opts.capabilities)
			if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0))
				child_fail("raise ambient capability");
	} else if (opts.drop_privileges) {
		// Leaving uid 0 without keep-caps clears every capability.
		if (setgroups(0, nullptr) || setgid(65534) || setuid(65534))
			child_fail("drop privileges");
	}
	// No search of PATH is made, so argv[0] must be a path. execve returns only on failure.
	execve(plan.argv[0], plan.argv.data(), plan.envp.data());
	child_fail(plan.argv[0]);
}

process_result wait_for(const process &p, std::chrono::milliseconds timeout)
{
	process_result r;
	auto deadline = std::chrono::steady_clock::now() + timeout;
	int status = 0;
	for (;;) {
		pid_t got = waitpid(p.pid, &status, WNOHANG);
		if (got == p.pid)
			break;
		if (got < 0 && errno != EINTR)
			break;
		// The killed child is still reaped, so no zombie is left behind.
		if (std::chrono::steady_clock::now() > deadline) {
			r.timed_out = true;
			kill(p.pid, SIGKILL);
			waitpid(p.pid, &status, 0);
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	// After a timeout the status would only show our own SIGKILL, so exited and term_signal are
	// left unset.
	if (!r.timed_out) {
		r.exited = WIFEXITED(status);
		if (r.exited)
			r.exit_status = WEXITSTATUS(status);
		else if (WIFSIGNALED(status))
			r.term_signal = WTERMSIG(status);
	}
	// Only a file holds what was written (/dev/full reads as endless zeros).
	struct stat st;
	if (stat(p.stdout_path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
		r.out = read_file(p.stdout_path);
	r.err = read_file(p.stderr_path);
	unlink(p.stderr_path.c_str());
	return r;
}

process_result run(const spawn_options &opts, std::chrono::milliseconds timeout)
{
	process p = spawn(opts);
	process_result r = wait_for(p, timeout);
	if (opts.stdout_path.empty())
		unlink(p.stdout_path.c_str());
	return r;
}

bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (std::chrono::steady_clock::now() < deadline) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	// One last try after the deadline: a condition met during the final sleep still counts, and a
	// timeout of zero still tests once.
	return pred();
}

// TRACER_DIR wins without a check that the file is there; the build directory counts only if it
// holds an executable of that name; the last resort is the directory of the running test program.
std::string tracer_path(const std::string &name)
{
	if (const char *dir = getenv("TRACER_DIR"))
		return std::string(dir) + "/" + name;
#ifdef TRACER_BUILD_DIR
	std::string built = std::string(TRACER_BUILD_DIR) + "/" + name;
	if (access(built.c_str(), X_OK) == 0)
		return built;
#endif
	char self[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	// readlink adds no terminator, hence the explicit length. Only the directory part is used, so
	// the fallback "/bin/x" stands for /bin.
	std::string dir = n > 0 ? std::string(self, (size_t)n) : std::string("/bin/x");
	return dir.substr(0, dir.find_last_of('/')) + "/" + name;
}
