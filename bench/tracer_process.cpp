// SPDX-License-Identifier: BSD-2-Clause
// The tracer as a process: started with its output where a phase wants it,
// timed to its first poll through a seccomp trap, stopped, its memory read.
#include "driver.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

struct shared_stamp {
	uint64_t exec_ns;
};

// Starts the tracer with its standard output on out_path. With trap_poll, a
// seccomp filter makes its first epoll wait stop it for us (ptrace), and
// nothing else: the program runs unchanged and unslowed until then.
pid_t spawn_tracer(const std::string &out_path, const std::string &err_path, bool trap_poll,
                   shared_stamp *stamp)
{
	pid_t pid = fork();
	if (pid < 0) {
		perror("fork");
		exit(2);
	}
	if (pid == 0) {
		child_setup();
		redirect(0, "/dev/null", O_RDONLY);
		redirect(1, out_path, O_WRONLY | O_CREAT | O_TRUNC);
		redirect(2, err_path, O_WRONLY | O_CREAT | O_TRUNC);
		if (trap_poll) {
			ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
			raise(SIGSTOP);
			sock_filter filter[] = {
			    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
			    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
			    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
			    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
			    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_wait, 3, 0),
			    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_pwait, 2, 0),
			    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 441 /* epoll_pwait2 */, 1, 0),
			    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
			    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
			};
			sock_fprog prog{(unsigned short)(sizeof(filter) / sizeof(filter[0])),
			                filter};
			prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
			if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog))
				_exit(125);
		}
		if (stamp)
			stamp->exec_ns = now_ns();
		execl(opt.tracer.c_str(), opt.tracer.c_str(), (char *)nullptr);
		_exit(127);
	}
	children.insert(pid);
	return pid;
}

// Time from exec to the first poll's epoll wait, in ns, or 0 if it never got
// there. The tracer is killed afterwards.
uint64_t time_to_ready()
{
	auto *stamp = static_cast<shared_stamp *>(
	    mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	std::string err = opt.workdir + "/" + opt.name + ".ready.err";
	pid_t pid = spawn_tracer("/dev/null", err, true, stamp);
	uint64_t ready = 0, deadline = 0;
	int st;
	if (waitpid(pid, &st, 0) == pid && WIFSTOPPED(st)) {
		ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL);
		ptrace(PTRACE_CONT, pid, 0, 0);
		while (waitpid(pid, &st, 0) == pid) {
			if (!WIFSTOPPED(st))
				break;
			if ((st >> 8) == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
				if (!ready) {
					ready = now_ns() - stamp->exec_ns;
					// Then it ends as it would for a user: SIGINT and its
					// own clean-up.
					kill(pid, SIGINT);
					deadline = now_ns() + 5000000000ull;
				}
				ptrace(PTRACE_CONT, pid, 0, 0);
				continue;
			}
			int sig = WSTOPSIG(st);
			ptrace(PTRACE_CONT, pid, 0, sig == SIGTRAP ? 0 : sig);
			if (ready && now_ns() > deadline)
				break;
		}
	}
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	children.erase(pid);
	munmap(stamp, 4096);
	if (!ready) {
		std::ifstream in(err);
		std::string text((std::istreambuf_iterator<char>(in)),
		                 std::istreambuf_iterator<char>());
		note("the tracer never reached its poll; its standard error:\n%s", text.c_str());
	}
	return ready;
}

// Waits for the perf buffer's epoll instance to appear among the tracer's
// descriptors: by then its programs are loaded and attached.
bool wait_ready(pid_t pid, double timeout_s)
{
	uint64_t end = now_ns() + (uint64_t)(timeout_s * 1e9);
	std::string dir = fmt("/proc/%d/fd", pid);
	while (now_ns() < end) {
		if (!alive(pid, nullptr, nullptr))
			return false;
		if (DIR *d = opendir(dir.c_str())) {
			bool found = false;
			while (dirent *e = readdir(d)) {
				char link[64];
				ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof(link) - 1);
				if (n > 0) {
					link[n] = 0;
					if (strcmp(link, "anon_inode:[eventpoll]") == 0)
						found = true;
				}
			}
			closedir(d);
			if (found)
				return true;
		}
		usleep(1000);
	}
	return false;
}

// Ends a tracer as a user would, SIGINT, and harder if it doesn't listen.
// Returns its peak RSS in KiB from the kernel's accounting.
long stop_tracer(pid_t pid, bool *needed_force)
{
	rusage ru{};
	*needed_force = false;
	if (children.count(pid)) {
		kill(pid, SIGINT);
		const int sigs[] = {SIGTERM, SIGKILL};
		int step = 0;
		uint64_t deadline = now_ns() + 3000000000ull;
		while (alive(pid, &ru, nullptr)) {
			if (now_ns() > deadline) {
				*needed_force = true;
				kill(pid, sigs[step]);
				step = std::min(step + 1, 1);
				deadline = now_ns() + 1000000000ull;
			}
			usleep(2000);
		}
	} else {
		// Already reaped by alive(); its usage came with it.
		return -1;
	}
	return ru.ru_maxrss;
}

long status_kib(pid_t pid, const char *field)
{
	std::ifstream in(fmt("/proc/%d/status", pid));
	std::string line;
	size_t n = strlen(field);
	while (std::getline(in, line))
		if (line.compare(0, n, field) == 0 && line[n] == ':')
			return strtol(line.c_str() + n + 1, nullptr, 10);
	return -1;
}

uint64_t count_lines(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return 0;
	uint64_t lines = 0;
	char buf[1 << 16];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		lines += (uint64_t)std::count(buf, buf + n, '\n');
	close(fd);
	return lines;
}
