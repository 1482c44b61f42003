// SPDX-License-Identifier: BSD-2-Clause
// sched_workload: a process whose threads keep the scheduler busy in a known
// way, for the real-kernel tests.
//
//   sched_workload pingpong NAME_A NAME_B [PAUSE_US [NICE_A NICE_B]]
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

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

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4 || strcmp(argv[1], "pingpong") != 0) {
		fprintf(
		    stderr,
		    "usage: sched_workload pingpong NAME_A NAME_B [PAUSE_US [NICE_A NICE_B]]\n");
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
