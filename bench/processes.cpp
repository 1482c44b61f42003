// SPDX-License-Identifier: BSD-2-Clause
// The processes bench_driver starts: how they begin, how they are reaped, and
// how they die with the driver however it ends.
#include "driver.h"

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

std::set<pid_t> children;

namespace
{

void kill_children()
{
	for (pid_t p : children)
		kill(p, SIGKILL);
	for (pid_t p : children)
		waitpid(p, nullptr, 0);
	children.clear();
}

void on_fatal_signal(int sig)
{
	for (pid_t p : children)
		kill(p, SIGKILL);
	signal(sig, SIG_DFL);
	raise(sig);
}

} // namespace

void kill_children_on_exit()
{
	for (int s : {SIGINT, SIGTERM, SIGHUP})
		signal(s, on_fatal_signal);
	atexit(kill_children);
}

void child_setup()
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	for (int s = 1; s < NSIG; s++)
		if (s != SIGKILL && s != SIGSTOP)
			signal(s, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

void redirect(int fd, const std::string &path, int flags)
{
	int f = open(path.c_str(), flags, 0644);
	if (f < 0)
		_exit(126);
	dup2(f, fd);
	close(f);
}

bool alive(pid_t pid, rusage *ru, int *status)
{
	int st;
	pid_t r = wait4(pid, &st, WNOHANG, ru);
	if (r == pid) {
		children.erase(pid);
		if (status)
			*status = st;
		return false;
	}
	return true;
}
