// SPDX-License-Identifier: BSD-2-Clause
// The system-call phase: the tracer run whole under strace -f, and the calls
// it makes between its first and last poll wait counted against its lines.
#include "driver.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <unistd.h>

namespace
{

// The process below strace (st) that runs the executable want, or -1.
pid_t traced_tracer(pid_t st, const char *want)
{
	std::vector<pid_t> todo = {st};
	while (!todo.empty()) {
		pid_t p = todo.back();
		todo.pop_back();
		char exe[4096];
		ssize_t n = readlink(fmt("/proc/%d/exe", p).c_str(), exe, sizeof(exe) - 1);
		if (n > 0 && p != st) {
			exe[n] = 0;
			if (strcmp(exe, want) == 0)
				return p;
		}
		DIR *d = opendir(fmt("/proc/%d/task", p).c_str());
		while (dirent *e = d ? readdir(d) : nullptr) {
			std::ifstream in(fmt("/proc/%d/task/%s/children", p, e->d_name));
			pid_t c;
			while (in >> c)
				todo.push_back(c);
		}
		if (d)
			closedir(d);
	}
	return -1;
}

// The names of the calls in strace's log, in order. "PID name(args..."
// starts a call; resumptions, signals and exits don't.
std::vector<std::string> calls_in(const std::string &log)
{
	std::ifstream in(log);
	std::string line;
	std::vector<std::string> names;
	while (std::getline(in, line)) {
		size_t i = 0;
		while (i < line.size() && isdigit((unsigned char)line[i]))
			i++;
		while (i < line.size() && line[i] == ' ')
			i++;
		size_t j = i;
		while (j < line.size() && (isalnum((unsigned char)line[j]) || line[j] == '_'))
			j++;
		if (j > i && j < line.size() && line[j] == '(')
			names.push_back(line.substr(i, j - i));
	}
	return names;
}

} // namespace

// System calls per printed line once the tracer runs: the whole run under
// strace -f (from exec, so that a tracer that ends by itself within a
// fraction of a second is covered too), counting only the calls from its
// first poll wait to its last, against every line it printed.
void measure_syscalls(load &l)
{
	const std::string metric = "syscalls per line (strace -f, first to last poll)";
	if (opt.strace.empty() || access(opt.strace.c_str(), X_OK)) {
		row(metric, "not measured (no strace)", "", "",
		    "only stdout block writes and the poll's wait", "-");
		return;
	}
	std::string out = opt.workdir + "/" + opt.name + ".strace.out";
	std::string err = opt.workdir + "/" + opt.name + ".strace.err";
	std::string log = opt.workdir + "/" + opt.name + ".strace.txt";
	pause_load(l);
	pid_t st = fork();
	if (st == 0) {
		child_setup();
		redirect(0, "/dev/null", O_RDONLY);
		redirect(1, out, O_WRONLY | O_CREAT | O_TRUNC);
		redirect(2, err, O_WRONLY | O_CREAT | O_TRUNC);
		execl(opt.strace.c_str(), "strace", "-f", "-o", log.c_str(), "--",
		      opt.tracer.c_str(), (char *)nullptr);
		_exit(127);
	}
	children.insert(st);
	char want[4096];
	if (!realpath(opt.tracer.c_str(), want))
		snprintf(want, sizeof(want), "%s", opt.tracer.c_str());
	pid_t pid = -1;
	uint64_t deadline = now_ns() + 20000000000ull;
	while (pid < 0 && now_ns() < deadline && alive(st, nullptr, nullptr)) {
		pid = traced_tracer(st, want);
		usleep(1000);
	}
	bool ready = pid > 0 && wait_ready(pid, 60);
	resume_load(l);
	if (ready) {
		uint64_t t0 = now_ns();
		while ((double)(now_ns() - t0) / 1e9 < opt.window && children.count(st) &&
		       kill(pid, 0) == 0) {
			std::ifstream in(fmt("/proc/%d/stat", pid));
			std::string all;
			std::getline(in, all);
			if (all.find(") Z") != std::string::npos)
				break;
			usleep(5000);
		}
	}
	pause_load(l);
	if (pid > 0)
		kill(pid, SIGINT);
	deadline = now_ns() + 5000000000ull;
	while (alive(st, nullptr, nullptr)) {
		if (now_ns() > deadline) {
			if (pid > 0)
				kill(pid, SIGKILL);
			kill(st, SIGKILL);
		}
		usleep(2000);
	}
	resume_load(l);
	if (!ready) {
		note("under strace: tracer %d never showed its perf buffer", pid);
		row(metric, "tracer not ready under strace", "", "", "", "MISSED");
		return;
	}
	uint64_t lines = count_lines(out);

	std::vector<std::string> names = calls_in(log);
	long first = -1, last = -1;
	for (size_t k = 0; k < names.size(); k++)
		if (names[k].rfind("epoll_", 0) == 0 && names[k] != "epoll_create1" &&
		    names[k] != "epoll_ctl" && names[k] != "epoll_create") {
			if (first < 0)
				first = (long)k;
			last = (long)k;
		}
	uint64_t writes = 0, waits = 0, other = 0;
	std::map<std::string, uint64_t> others;
	for (long k = first; first >= 0 && k <= last; k++) {
		const std::string &n = names[(size_t)k];
		if (n == "write" || n == "writev")
			writes++;
		else if (n.rfind("epoll_", 0) == 0)
			waits++;
		else {
			other++;
			others[n]++;
		}
	}
	std::string other_text;
	for (auto &[n, c] : others)
		other_text += fmt("%s%s %llu", other_text.empty() ? "" : ", ", n.c_str(),
		                  (unsigned long long)c);
	double per = lines ? 1.0 / (double)lines : 0;
	row(metric,
	    fmt("write %.4f, epoll_wait %.4f, other %.4f (%llu lines)", writes * per, waits * per,
	        other * per, (unsigned long long)lines),
	    other_text.empty() ? "other: none" : "other: " + other_text + " in the whole run", "",
	    "only stdout block writes and the poll's wait",
	    // A call or two once per run (stdio's fstat of stdout at the first
	    // write) is not a call per line.
	    verdict(lines > 0 && (other <= 2 || (double)other * per < 0.001)));
}
