// SPDX-License-Identifier: BSD-2-Clause
// sched_workload: a process whose threads keep the scheduler busy in a known
// way, for the real-kernel tests.
//
//   sched_workload pingpong NAME_A NAME_B [PAUSE_US [NICE_A NICE_B]]
//   sched_workload wake-two NAME PAUSE_US ROUNDS
//
// Two threads, named NAME_A (the main one) and NAME_B, pass a byte back and
// forth through two pipes, each pausing PAUSE_US between turns (default 0).
// Given NICE_A and NICE_B, each thread first sets its own nice value, and the
// process fails when it can't.
// Each wakes the other and then blocks, so both are current at enqueues and
// dequeues of their own, unlike a process that only sleeps. Both share one
// CPU: a wake-up aimed at another CPU is queued there and enqueued from
// whatever runs on it, not from the waker. On start it
// prints "tid NAME ID" for both threads, then runs until killed.
//
// wake-two: one thread, named NAME, and two child processes that wait in a
// read, all on one CPU. In each of ROUNDS rounds the thread wakes the first
// child, spins for PAUSE_US without blocking, wakes the second, then blocks
// in a 1 ms sleep; each wake is an enqueue while it is current. It prints
// "tid NAME ID" on start and, once done, "round WOKEN PAUSED SLEPT" for each
// round: CLOCK_MONOTONIC in ns just after the first wake, just before the
// second, and after the sleep. The children's own switches are not its.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

int to_b[2], to_a[2];
const char *name_b;
useconds_t pause_us;
const char *nice_a, *nice_b; // unset: the nice value inherited

void set_own_nice(const char *nice)
{
	if (nice && setpriority(PRIO_PROCESS, (id_t)gettid(), atoi(nice)) != 0) {
		perror("setpriority");
		exit(1);
	}
}

void report(const char *name)
{
	printf("tid %s %d\n", name, gettid());
	fflush(stdout);
}

void *thread_b(void *)
{
	prctl(PR_SET_NAME, name_b);
	set_own_nice(nice_b);
	report(name_b);
	char c;
	while (read(to_b[0], &c, 1) == 1) {
		if (pause_us)
			usleep(pause_us);
		if (write(to_a[1], &c, 1) != 1)
			break;
	}
	return nullptr;
}

unsigned long long now_ns()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (unsigned long long)t.tv_sec * 1000000000ull + (unsigned long long)t.tv_nsec;
}

// Asleep in its read: a write to its pipe is then a wake-up.
bool asleep(pid_t pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/stat";
	FILE *f = fopen(path.c_str(), "r");
	if (!f)
		return false;
	char stat[512] = {};
	size_t n = fread(stat, 1, sizeof(stat) - 1, f);
	fclose(f);
	const char *paren = strrchr(stat, ')');
	return n > 0 && paren && paren[1] == ' ' && paren[2] == 'S';
}

int wake_two(const char *name, useconds_t pause_us, int rounds)
{
	prctl(PR_SET_NAME, name);
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(sched_getcpu(), &one);
	sched_setaffinity(0, sizeof(one), &one); // the children inherit it
	int pipes[2][2];
	pid_t children[2];
	for (int i = 0; i < 2; i++) {
		if (pipe(pipes[i]))
			return 1;
		children[i] = fork();
		if (children[i] < 0)
			return 1;
		if (children[i] == 0) {
			close(pipes[i][1]);
			if (i == 1)
				close(pipes[0][1]);
			char c;
			while (read(pipes[i][0], &c, 1) == 1) {
			}
			_exit(0);
		}
		close(pipes[i][0]);
	}
	report(name);
	struct round {
		unsigned long long woken, paused, slept;
	};
	std::vector<round> done;
	done.reserve((size_t)rounds); // no allocation between the wakes
	const struct timespec ms = {0, 1000000};
	for (int r = 0; r < rounds; r++) {
		while (!asleep(children[0]) || !asleep(children[1]))
			nanosleep(&ms, nullptr);
		round t;
		if (write(pipes[0][1], "x", 1) != 1)
			return 1;
		t.woken = now_ns();
		do
			t.paused = now_ns();
		while (t.paused - t.woken < pause_us * 1000ull);
		if (write(pipes[1][1], "x", 1) != 1)
			return 1;
		nanosleep(&ms, nullptr);
		t.slept = now_ns();
		done.push_back(t);
	}
	for (const auto &t : done)
		printf("round %llu %llu %llu\n", t.woken, t.paused, t.slept);
	fflush(stdout);
	close(pipes[0][1]);
	close(pipes[1][1]);
	for (pid_t child : children)
		waitpid(child, nullptr, 0);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 5 && strcmp(argv[1], "wake-two") == 0)
		return wake_two(argv[2], (useconds_t)atoi(argv[3]), atoi(argv[4]));
	if (argc < 4 || strcmp(argv[1], "pingpong") != 0) {
		fprintf(stderr,
		        "usage: sched_workload pingpong NAME_A NAME_B [PAUSE_US [NICE_A NICE_B]]\n"
		        "       sched_workload wake-two NAME PAUSE_US ROUNDS\n");
		return 2;
	}
	name_b = argv[3];
	pause_us = argc > 4 ? (useconds_t)atoi(argv[4]) : 0;
	if (argc > 6) {
		nice_a = argv[5];
		nice_b = argv[6];
	}
	if (pipe(to_b) || pipe(to_a))
		return 1;
	prctl(PR_SET_NAME, argv[2]);
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(sched_getcpu(), &one);
	sched_setaffinity(0, sizeof(one), &one); // the thread below inherits it
	pthread_t b;
	if (pthread_create(&b, nullptr, thread_b, nullptr))
		return 1;
	set_own_nice(nice_a);
	report(argv[2]);
	char c = 'x';
	for (;;) {
		if (write(to_b[1], &c, 1) != 1 || read(to_a[0], &c, 1) != 1)
			return 1;
		if (pause_us)
			usleep(pause_us);
	}
}
