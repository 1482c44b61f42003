// SPDX-License-Identifier: BSD-2-Clause
// The load the tracers watch: a ping-pong process at a process ID of our
// choosing, counted in shared memory, held still while programs come and go.
#include "driver.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

int to_b[2], to_a[2];
volatile uint64_t *trip_counter;

void *pong(void *)
{
	char c;
	while (read(to_b[0], &c, 1) == 1)
		if (write(to_a[1], &c, 1) != 1)
			break;
	return nullptr;
}

} // namespace

// Counts round trips into the shared page on descriptor fd.
int load_child(int fd)
{
	void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (page == MAP_FAILED)
		return 1;
	trip_counter = static_cast<volatile uint64_t *>(page);
	prctl(PR_SET_NAME, "bench_load");
	cpu_set_t set;
	CPU_ZERO(&set);
	sched_getaffinity(0, sizeof(set), &set);
	int last = -1;
	for (int c = 0; c < CPU_SETSIZE; c++)
		if (CPU_ISSET(c, &set))
			last = c;
	CPU_ZERO(&set);
	CPU_SET(last, &set);
	sched_setaffinity(0, sizeof(set), &set);
	if (pipe(to_b) || pipe(to_a))
		return 1;
	pthread_t b;
	if (pthread_create(&b, nullptr, pong, nullptr))
		return 1;
	char c = 'x';
	for (;;) {
		if (write(to_b[1], &c, 1) != 1 || read(to_a[0], &c, 1) != 1)
			return 1;
		__atomic_fetch_add(trip_counter, 1, __ATOMIC_RELAXED);
	}
}

// The load gets a process ID below 8192, as the tracers' slot maps want of
// what they report: clone3 with set_tid picks a free one. The child execs
// this program again, so that its libc starts clean.
load start_load()
{
	load l;
	int fd = memfd_create("bench_trips", 0);
	if (fd < 0 || ftruncate(fd, 4096)) {
		perror("memfd");
		exit(2);
	}
	void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (page == MAP_FAILED) {
		perror("mmap");
		exit(2);
	}
	l.trips = static_cast<volatile uint64_t *>(page);
	std::string fd_text = std::to_string(fd);
	pid_t pid = -1;
	for (pid_t want = 4000; want < 8192 && pid < 0; want += 7) {
		if (access(fmt("/proc/%d", want).c_str(), F_OK) == 0)
			continue;
		clone_args args{};
		args.exit_signal = SIGCHLD;
		args.set_tid = (uint64_t)(uintptr_t)&want;
		args.set_tid_size = 1;
		long r = syscall(SYS_clone3, &args, sizeof(args));
		if (r == 0) {
			child_setup();
			execl("/proc/self/exe", "bench_driver", "load-child", fd_text.c_str(),
			      (char *)nullptr);
			_exit(127);
		}
		if (r > 0)
			pid = (pid_t)r;
	}
	if (pid < 0) {
		// No ID of our choosing: any will do for the tracers without slots.
		pid = fork();
		if (pid == 0) {
			child_setup();
			execl("/proc/self/exe", "bench_driver", "load-child", fd_text.c_str(),
			      (char *)nullptr);
			_exit(127);
		}
		note("load runs as process %d (no ID below 8192 to be had)", pid);
	}
	close(fd);
	l.pid = pid;
	children.insert(pid);
	// Let it settle on its CPU before anyone measures it.
	sleep_s(opt.smoke ? 0.05 : 0.3);
	return l;
}

// The load holds still while programs come and go, so that no window sees
// an attach or a detach and no kernel text is patched while it spins
// through __schedule. (In the TCG guest, kprobes on the fair class still
// crash Debian's 6.1 kernel now and then; bench/run retries those boots.)
void pause_load(load &l)
{
	kill(l.pid, SIGSTOP);
	// Stopped means off every CPU: wait for the state to say so.
	for (int i = 0; i < 1000; i++) {
		std::ifstream in(fmt("/proc/%d/stat", l.pid));
		std::string all;
		std::getline(in, all);
		size_t rp = all.rfind(')');
		if (rp != std::string::npos && rp + 2 < all.size() && all[rp + 2] == 'T')
			break;
		usleep(1000);
	}
	usleep(20000);
}

void resume_load(load &l)
{
	kill(l.pid, SIGCONT);
	usleep(20000);
}

void stop_load(load &l)
{
	kill(l.pid, SIGKILL);
	waitpid(l.pid, nullptr, 0);
	children.erase(l.pid);
}
