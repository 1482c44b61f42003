// SPDX-License-Identifier: BSD-2-Clause
// bench_driver: the measurements of the benchmark that need a process of
// their own, for one tracer at a time, on this machine or in the guest (it
// links statically there and needs nothing but the kernel).
//
//   bench_driver suite --name NAME --tracer PATH --points P[,P...] --record-size N
//                      [--runs N] [--window SECONDS] [--events N] [--strace PATH]
//                      [--workdir DIR] [--smoke]
//
// P names the attach points of the tracer's programs, as floor.bpf.c does:
// tp, btf, raw (sched_switch) and enq, deq (the fair-class kprobes). Results
// go to standard output as tab-separated ROW lines that bench/run tabulates,
// progress to standard error. Every process it starts dies with it.
#include "floor.skel.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <linux/audit.h>
#include <linux/sched.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

struct options {
	std::string name, tracer, strace, workdir = "/tmp";
	std::vector<std::string> points;
	int record_size = 40;
	int runs = 7;
	double window = 3.0;
	uint64_t events = 1000000;
	bool smoke = false;
	std::set<std::string> phases; // empty: all
};

options opt;
bool judged()
{
	return !opt.smoke;
}

uint64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void sleep_s(double s)
{
	timespec ts{(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
	while (nanosleep(&ts, &ts) && errno == EINTR) {
	}
}

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "bench[%s]: ", opt.name.c_str());
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, f);
	vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	return buf;
}

void row(const std::string &metric, const std::string &figure, const std::string &reference,
         const std::string &ratio, const std::string &target, const std::string &verdict)
{
	printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", opt.name.c_str(), metric.c_str(),
	       figure.c_str(), reference.c_str(), ratio.c_str(), target.c_str(),
	       judged() ? verdict.c_str() : "-");
	fflush(stdout);
}

std::string verdict(bool ok)
{
	return ok ? "met" : "MISSED";
}

// --- children ----------------------------------------------------------------

// Everything started here, so that a signal or an early exit kills it all.
std::set<pid_t> children;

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

// In a fresh child: die with the driver, and give the program what a shell
// would (default dispositions, nothing blocked).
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

// The load: two threads of one process on one CPU passing a byte through two
// pipes, so that every round trip is two context switches. The round trips
// are counted in memory the driver shares.
struct load {
	pid_t pid = -1;
	volatile uint64_t *trips = nullptr;
	uint64_t read() const
	{
		return __atomic_load_n(trips, __ATOMIC_RELAXED);
	}
};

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

// The load's process proper: counts round trips into the shared page on
// descriptor fd.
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

// --- BPF program statistics ----------------------------------------------------

struct prog {
	int fd;
	std::string name;
};

struct stat_snap {
	uint64_t ns = 0, cnt = 0;
};

stat_snap read_stats(int fd)
{
	bpf_prog_info info{};
	uint32_t len = sizeof(info);
	stat_snap s;
	if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) {
		s.ns = info.run_time_ns;
		s.cnt = info.run_cnt;
	}
	return s;
}

std::string prog_name(int fd)
{
	bpf_prog_info info{};
	uint32_t len = sizeof(info);
	if (bpf_obj_get_info_by_fd(fd, &info, &len))
		return "?";
	return info.name;
}

double per_run(stat_snap a, stat_snap b)
{
	return b.cnt > a.cnt ? (double)(b.ns - a.ns) / (double)(b.cnt - a.cnt) : 0.0;
}

// The programs a process holds, found through the prog_id lines of its
// descriptors' fdinfo. Our own descriptors keep them alive (detached) after
// the process exits, so their final counts stay readable.
std::vector<prog> programs_of(pid_t pid)
{
	std::vector<prog> out;
	std::set<uint32_t> ids;
	std::string dir = fmt("/proc/%d/fdinfo", pid);
	DIR *d = opendir(dir.c_str());
	if (!d)
		return out;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream in(dir + "/" + e->d_name);
		std::string line;
		while (std::getline(in, line))
			if (line.rfind("prog_id:", 0) == 0)
				ids.insert((uint32_t)strtoul(line.c_str() + 8, nullptr, 10));
	}
	closedir(d);
	for (uint32_t id : ids) {
		int fd = bpf_prog_get_fd_by_id(id);
		if (fd >= 0)
			out.push_back({fd, prog_name(fd)});
	}
	return out;
}

// --- the tracer as a process -----------------------------------------------------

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

// --- floors ------------------------------------------------------------------------

std::atomic<bool> reader_stop;
std::atomic<uint64_t> floor_samples;

void floor_sample(void *, int, void *, unsigned int)
{
	floor_samples++;
}

struct floor_run {
	floor_bpf *skel = nullptr;
	std::vector<bpf_link *> links;
	perf_buffer *pb = nullptr;
	std::thread reader;
	std::vector<prog> progs;
};

// Loads and attaches, on each of the tracer's points, the floor that only
// returns (size 0) or only sends a record of that size, read by a thread
// that drains the buffer as the tracers do (8 pages per CPU, libbpf's
// defaults). Returns false if the point can't be attached here.
bool start_floor(floor_run &f, int size)
{
	std::set<std::string> wanted;
	for (auto &p : opt.points)
		wanted.insert(size ? fmt("fl_%s_s%d", p.c_str(), size) : fmt("fl_%s_e", p.c_str()));
	f.skel = floor_bpf__open();
	if (!f.skel)
		return false;
	bpf_program *p;
	size_t found = 0;
	bpf_object__for_each_program (p, f.skel->obj) {
		bool on = wanted.count(bpf_program__name(p)) > 0;
		found += on;
		bpf_program__set_autoload(p, on);
	}
	if (found != wanted.size()) {
		note("no floor program for every point at record size %d", size);
		return false;
	}
	if (floor_bpf__load(f.skel))
		return false;
	bpf_object__for_each_program (p, f.skel->obj) {
		if (!bpf_program__autoload(p))
			continue;
		bpf_link *l = bpf_program__attach(p);
		if (!l)
			return false;
		f.links.push_back(l);
		f.progs.push_back({bpf_program__fd(p), bpf_program__name(p)});
	}
	if (size) {
		f.pb = perf_buffer__new(bpf_map__fd(f.skel->maps.floor_perf), 8, floor_sample,
		                        nullptr, nullptr, nullptr);
		if (!f.pb)
			return false;
		reader_stop = false;
		f.reader = std::thread([&f] {
			while (!reader_stop)
				perf_buffer__poll(f.pb, 100);
		});
	}
	return true;
}

void stop_floor(floor_run &f)
{
	reader_stop = true;
	if (f.reader.joinable())
		f.reader.join();
	perf_buffer__free(f.pb);
	for (auto *l : f.links)
		bpf_link__destroy(l);
	floor_bpf__destroy(f.skel);
	f = floor_run{};
}

// --- phases ------------------------------------------------------------------------

struct window {
	double seconds = 0;
	double ops = 0; // load round trips per second
	std::vector<stat_snap> begin, end;
};

struct sampler {
	load *l;
	std::vector<prog> *progs;
	uint64_t t0 = 0, c0 = 0;
	window w;
	sampler(load *ld, std::vector<prog> *p) : l(ld), progs(p)
	{
	}
	void start()
	{
		w.begin.clear();
		for (auto &p : *progs)
			w.begin.push_back(read_stats(p.fd));
		t0 = now_ns();
		c0 = l->read();
	}
	void finish()
	{
		uint64_t t1 = now_ns(), c1 = l->read();
		w.end.clear();
		for (auto &p : *progs)
			w.end.push_back(read_stats(p.fd));
		w.seconds = (double)(t1 - t0) / 1e9;
		w.ops = w.seconds > 0 ? (double)(c1 - c0) / w.seconds : 0;
	}
	uint64_t max_runs() const
	{
		uint64_t m = 0;
		for (size_t i = 0; i < progs->size(); i++)
			m = std::max(m, read_stats((*progs)[i].fd).cnt - w.begin[i].cnt);
		return m;
	}
};

double baseline(load &l)
{
	std::vector<prog> none;
	sampler s{&l, &none};
	s.start();
	sleep_s(opt.window);
	s.finish();
	return s.w.ops;
}

struct floor_result {
	bool ok = false;
	std::map<std::string, double> ns_per_run; // by point
	double ops = 0;
};

floor_result measure_floor(load &l, int size)
{
	floor_result r;
	floor_run f;
	pause_load(l);
	bool started = start_floor(f, size);
	resume_load(l);
	if (!started) {
		note("floor (record size %d) could not be attached", size);
		pause_load(l);
		stop_floor(f);
		resume_load(l);
		return r;
	}
	sampler s{&l, &f.progs};
	s.start();
	sleep_s(opt.window);
	s.finish();
	for (size_t i = 0; i < f.progs.size(); i++) {
		// fl_<point>_...
		std::string n = f.progs[i].name.substr(3);
		r.ns_per_run[n.substr(0, n.find('_'))] = per_run(s.w.begin[i], s.w.end[i]);
	}
	r.ops = s.w.ops;
	r.ok = true;
	pause_load(l);
	stop_floor(f);
	resume_load(l);
	return r;
}

struct tracer_result {
	bool ok = false;
	window w;
	std::vector<prog> progs;
	std::vector<stat_snap> final_stats;
	uint64_t lines = 0;
	long hwm_kib = -1, maxrss_kib = -1;
	std::vector<std::pair<uint64_t, long>> rss; // (events, VmRSS KiB)
	bool forced = false, ended_itself = false;
	double ops() const
	{
		return ok ? w.ops : 0;
	}
};

// One tracer run under the load: its programs' cost per run, the load's rate,
// its memory as events accumulate and, for a file, the lines it printed.
tracer_result measure_tracer(load &l, const std::string &out, bool watch_memory)
{
	tracer_result r;
	std::string err = opt.workdir + "/" + opt.name + ".err";
	pause_load(l);
	pid_t pid = spawn_tracer(out, err, false, nullptr);
	bool ready = wait_ready(pid, opt.smoke ? 20 : 60);
	if (!ready) {
		note("tracer not ready (see %s)", err.c_str());
		bool f;
		stop_tracer(pid, &f);
		resume_load(l);
		return r;
	}
	r.progs = programs_of(pid);
	resume_load(l);
	sampler s{&l, &r.progs};
	s.start();
	std::vector<uint64_t> marks = {1000, 10000, 100000, 1000000};
	size_t next_mark = 0;
	double cap = opt.smoke ? opt.window : std::max(opt.window, 30.0);
	rusage ru{};
	for (;;) {
		usleep(5000);
		double el = (double)(now_ns() - s.t0) / 1e9;
		if (!alive(pid, &ru, nullptr)) {
			r.ended_itself = true;
			break;
		}
		uint64_t ev = s.max_runs();
		if (watch_memory) {
			while (next_mark < marks.size() && ev >= marks[next_mark]) {
				r.rss.push_back({ev, status_kib(pid, "VmRSS")});
				next_mark++;
			}
		}
		bool enough = !watch_memory || ev >= opt.events || next_mark == marks.size();
		if (el >= opt.window && (enough || el >= cap))
			break;
	}
	s.finish();
	pause_load(l);
	if (!r.ended_itself) {
		if (watch_memory)
			r.rss.push_back({s.max_runs(), status_kib(pid, "VmRSS")});
		r.hwm_kib = status_kib(pid, "VmHWM");
		r.maxrss_kib = stop_tracer(pid, &r.forced);
	} else {
		r.maxrss_kib = ru.ru_maxrss;
	}
	resume_load(l);
	r.w = s.w;
	for (auto &p : r.progs)
		r.final_stats.push_back(read_stats(p.fd));
	if (out != "/dev/null")
		r.lines = count_lines(out);
	r.ok = true;
	return r;
}

void release(std::vector<prog> &progs)
{
	for (auto &p : progs)
		close(p.fd);
	progs.clear();
}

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
	// The tracer: the process under strace running its executable.
	char want[4096];
	if (!realpath(opt.tracer.c_str(), want))
		snprintf(want, sizeof(want), "%s", opt.tracer.c_str());
	pid_t pid = -1;
	uint64_t deadline = now_ns() + 20000000000ull;
	while (pid < 0 && now_ns() < deadline && alive(st, nullptr, nullptr)) {
		std::vector<pid_t> todo = {st};
		while (!todo.empty() && pid < 0) {
			pid_t p = todo.back();
			todo.pop_back();
			char exe[4096];
			ssize_t n = readlink(fmt("/proc/%d/exe", p).c_str(), exe, sizeof(exe) - 1);
			if (n > 0 && p != st) {
				exe[n] = 0;
				if (strcmp(exe, want) == 0) {
					pid = p;
					break;
				}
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

	// "PID name(args..." starts a call; resumptions, signals and exits don't.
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

std::string med_spread(std::vector<double> v, const char *unit)
{
	std::sort(v.begin(), v.end());
	double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
	return fmt("%.1f %s [%.1f-%.1f, n=%zu]", med, unit, v.front(), v.back(), v.size());
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Figures pass through FIG lines: printed as they come when the phases run
// in separate guest boots (every boot attaches once; see bench/run), and
// combined into ROW lines by "combine" on the host, or kept in memory and
// combined at the end when one process runs them all.
std::vector<std::pair<std::string, std::string>> figs;
bool emit_figs = false;

void fig(const std::string &key, const std::string &value)
{
	figs.push_back({key, value});
	if (emit_figs) {
		printf("FIG\t%s\t%s\t%s\n", opt.name.c_str(), key.c_str(), value.c_str());
		fflush(stdout);
	}
}

std::vector<std::string> all_of(const std::string &key)
{
	std::vector<std::string> v;
	for (auto &[k, val] : figs)
		if (k == key)
			v.push_back(val);
	return v;
}

std::vector<double> nums(const std::string &key)
{
	std::vector<double> v;
	for (auto &x : all_of(key))
		v.push_back(atof(x.c_str()));
	return v;
}

double num(const std::string &key)
{
	auto v = nums(key);
	return v.empty() ? 0 : v.back();
}

// The keys with a prefix, in order of first appearance, prefix removed.
std::vector<std::string> keys_with(const std::string &prefix)
{
	std::vector<std::string> out;
	for (auto &[k, val] : figs)
		if (k.rfind(prefix, 0) == 0 &&
		    std::find(out.begin(), out.end(), k.substr(prefix.size())) == out.end())
			out.push_back(k.substr(prefix.size()));
	return out;
}

std::string point_of(const std::string &prog_name)
{
	std::string point = opt.points.size() == 1 ? opt.points[0] : "";
	if (prog_name.find("enqueue") != std::string::npos)
		point = "enq";
	if (prog_name.find("dequeue") != std::string::npos)
		point = "deq";
	return point;
}

bool has(const std::string &phase, const std::set<std::string> &phases)
{
	return phases.empty() || phases.count(phase);
}

void combine()
{
	bool tracepoint = false;
	for (auto &p : opt.points)
		tracepoint |= p == "tp" || p == "btf" || p == "raw";

	auto ready = nums("ready"), btf = nums("btf");
	if (ready.empty() || btf.empty()) {
		row("time to ready (exec to first epoll_wait)", "FAILED", "", "", "", "MISSED");
	} else {
		double ratio = median(ready) / median(btf);
		row("time to ready (exec to first epoll_wait)", med_spread(ready, "ms"),
		    "BTF parse " + med_spread(btf, "ms"), fmt("%.2fx", ratio),
		    tracepoint ? "<= 2x BTF parse" : "none (kprobe tracer)",
		    tracepoint ? verdict(ratio <= 2.0) : "-");
	}

	// The /dev/null run's figures, or the file run's if that is all there is.
	auto null_progs = keys_with("null:");
	bool from_file = null_progs.empty();
	if (from_file)
		null_progs = keys_with("file:");
	if (null_progs.empty())
		row("kernel ns/event", "FAILED (tracer did not start)", "", "", "", "MISSED");
	for (auto &n : null_progs) {
		double ns = 0, runs = 0;
		sscanf(all_of((from_file ? "file:" : "null:") + n).back().c_str(), "%lf %lf", &ns,
		       &runs);
		std::string point = point_of(n);
		double fe = num("empty:" + point), fs = num("send:" + point);
		row("kernel ns/event " + n + " (" + point + (from_file ? ", file run" : "") + ")",
		    fmt("%.0f ns (%.0f runs)", ns, runs),
		    fmt("empty %.0f ns, send-%dB %.0f ns", fe, opt.record_size, fs),
		    fmt("%.2fx empty, %.2fx send", fe > 0 ? ns / fe : 0, fs > 0 ? ns / fs : 0),
		    "<= 1.2x send floor", verdict(fs > 0 && ns <= 1.2 * fs));
	}
	for (auto &n : keys_with("file:"))
		row("kernel ns/event " + n + ", output to a file", fmt("%.0f ns", num("file:" + n)),
		    "", "", "", "-");

	auto bases = nums("base");
	double base = 0;
	for (double b : bases)
		base += b / (double)bases.size();
	std::string each;
	for (double b : bases)
		each += fmt("%s%.0f", each.empty() ? "" : ", ", b);
	double eo = num("empty_ops"), so = num("send_ops"), no = num("null_ops"),
	       fo = num("file_ops");
	if (base > 0)
		row("load round trips/s", fmt("none %.0f (each: %s)", base, each.c_str()),
		    fmt("floor empty %.0f (%.2f), floor send %.0f (%.2f)", eo, eo / base, so,
		        so / base),
		    fmt("/dev/null %.0f (%.2f), file %.0f (%.2f)", no, no / base, fo, fo / base),
		    "none (ratio to no tracer)", "-");

	for (auto &n : keys_with("delivery:")) {
		double lines = 0, runs = 0, secs = 0;
		int ended = 0;
		sscanf(all_of("delivery:" + n).back().c_str(), "%lf %lf %lf %d", &lines, &runs,
		       &secs, &ended);
		row("delivery: lines / runs of " + n, fmt("%.4f", runs ? lines / runs : 0.0),
		    fmt("%.0f lines, %.0f runs (%.1f s%s)", lines, runs, secs,
		        ended ? ", ended by itself" : ""),
		    "", "none (fraction)", "-");
	}

	auto rss = all_of("rss");
	if (!all_of("peak").empty()) {
		std::string samples;
		long first = -1, last = -1;
		for (auto &x : rss) {
			unsigned long long ev = 0;
			long kib = 0;
			sscanf(x.c_str(), "%llu %ld", &ev, &kib);
			samples += fmt("%s%llu ev: %ld KiB", samples.empty() ? "" : ", ", ev, kib);
			if (first < 0)
				first = kib;
			last = kib;
		}
		long peak = (long)num("peak");
		bool flat = first > 0 && last <= first + 64;
		row("memory: steady VmRSS by events", samples.empty() ? "no samples" : samples,
		    num("null_ended") > 0 ? "ended by itself before the last sample" : "", "",
		    "< 4 MiB and flat (1e3 to 1e6 events)",
		    verdict(first > 0 && last < 4096 && flat));
		row("memory: peak (VmHWM / ru_maxrss)", fmt("%ld KiB", peak), "", "", "< 16 MiB",
		    verdict(peak > 0 && peak < 16384));
	}
}

int suite(const std::set<std::string> &phases)
{
	// 2-4, 6: under the load.
	note("load");
	load l = start_load();
	fig("base", fmt("%.0f", baseline(l)));
	if (has("empty", phases)) {
		note("floor: empty");
		floor_result empty = measure_floor(l, 0);
		for (auto &[point, ns] : empty.ns_per_run)
			fig("empty:" + point, fmt("%.1f", ns));
		if (empty.ok)
			fig("empty_ops", fmt("%.0f", empty.ops));
	}
	if (has("send", phases)) {
		note("floor: send %d bytes", opt.record_size);
		floor_result send = measure_floor(l, opt.record_size);
		for (auto &[point, ns] : send.ns_per_run)
			fig("send:" + point, fmt("%.1f", ns));
		if (send.ok)
			fig("send_ops", fmt("%.0f", send.ops));
	}
	if (has("null", phases)) {
		note("tracer, output to /dev/null");
		tracer_result tn = measure_tracer(l, "/dev/null", true);
		for (size_t i = 0; tn.ok && i < tn.progs.size(); i++)
			fig("null:" + tn.progs[i].name,
			    fmt("%.1f %llu", per_run(tn.w.begin[i], tn.w.end[i]),
			        (unsigned long long)(tn.w.end[i].cnt - tn.w.begin[i].cnt)));
		if (tn.ok) {
			fig("null_ops", fmt("%.0f", tn.ops()));
			for (auto &[ev, kib] : tn.rss)
				fig("rss", fmt("%llu %ld", (unsigned long long)ev, kib));
			fig("peak", fmt("%ld", std::max(tn.hwm_kib, tn.maxrss_kib)));
			fig("null_ended", tn.ended_itself ? "1" : "0");
		}
		release(tn.progs);
	}
	if (has("file", phases)) {
		note("tracer, output to a file");
		std::string file_out = opt.workdir + "/" + opt.name + ".out";
		tracer_result tf = measure_tracer(l, file_out, false);
		for (size_t i = 0; tf.ok && i < tf.progs.size(); i++) {
			fig("file:" + tf.progs[i].name,
			    fmt("%.1f %llu", per_run(tf.w.begin[i], tf.w.end[i]),
			        (unsigned long long)(tf.w.end[i].cnt - tf.w.begin[i].cnt)));
			fig("delivery:" + tf.progs[i].name,
			    fmt("%llu %llu %.2f %d", (unsigned long long)tf.lines,
			        (unsigned long long)tf.final_stats[i].cnt, tf.w.seconds,
			        tf.ended_itself ? 1 : 0));
		}
		if (tf.ok)
			fig("file_ops", fmt("%.0f", tf.ops()));
		release(tf.progs);
		unlink(file_out.c_str());
	}
	if (has("strace", phases)) {
		note("tracer under strace");
		measure_syscalls(l);
	}
	fig("base", fmt("%.0f", baseline(l)));
	stop_load(l);

	// 1. Time to ready against libbpf's parse of the kernel's BTF, interleaved.
	if (has("ready", phases)) {
		note("time to ready");
		for (int i = 0; i < opt.runs; i++) {
			uint64_t t = time_to_ready();
			if (t)
				fig("ready", fmt("%.3f", (double)t / 1e6));
			uint64_t b0 = now_ns();
			struct btf *vm = btf__load_vmlinux_btf();
			uint64_t b1 = now_ns();
			if (vm)
				fig("btf", fmt("%.3f", (double)(b1 - b0) / 1e6));
			btf__free(vm);
		}
	}
	if (!emit_figs)
		combine();
	return 0;
}

void usage()
{
	fprintf(stderr, "usage: bench_driver suite --name NAME --tracer PATH --points P[,P...] "
	                "--record-size N [--runs N] [--window S] [--events N] [--strace PATH] "
	                "[--workdir DIR] [--smoke] [--phases empty,send,null,file,strace,ready]\n"
	                "       bench_driver combine --name NAME --points P[,P...] --record-size N "
	                "< FIG lines\n"
	                "       bench_driver btf [--runs N]\n");
	exit(2);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		usage();
	std::string cmd = argv[1];
	if (cmd == "load-child")
		return argc > 2 ? load_child(atoi(argv[2])) : 2;
	for (int i = 2; i < argc; i++) {
		std::string a = argv[i];
		auto val = [&]() -> std::string {
			if (i + 1 >= argc)
				usage();
			return argv[++i];
		};
		if (a == "--name")
			opt.name = val();
		else if (a == "--tracer")
			opt.tracer = val();
		else if (a == "--points") {
			std::stringstream ss(val());
			std::string p;
			while (std::getline(ss, p, ','))
				opt.points.push_back(p);
		} else if (a == "--record-size")
			opt.record_size = std::stoi(val());
		else if (a == "--runs")
			opt.runs = std::stoi(val());
		else if (a == "--window")
			opt.window = std::stod(val());
		else if (a == "--events")
			opt.events = std::stoull(val());
		else if (a == "--strace")
			opt.strace = val();
		else if (a == "--workdir")
			opt.workdir = val();
		else if (a == "--smoke")
			opt.smoke = true;
		else if (a == "--phases") {
			// Only these, and FIG lines out for "combine".
			std::stringstream ss(val());
			std::string p;
			while (std::getline(ss, p, ','))
				opt.phases.insert(p);
			emit_figs = true;
		} else
			usage();
	}
	for (int s : {SIGINT, SIGTERM, SIGHUP})
		signal(s, on_fatal_signal);
	atexit(kill_children);
	libbpf_set_print([](enum libbpf_print_level level, const char *f, va_list ap) {
		return level == LIBBPF_WARN ? vfprintf(stderr, f, ap) : 0;
	});

	if (cmd == "btf") {
		std::vector<double> v;
		for (int i = 0; i < opt.runs; i++) {
			uint64_t t0 = now_ns();
			struct btf *b = btf__load_vmlinux_btf();
			v.push_back((double)(now_ns() - t0) / 1e6);
			btf__free(b);
		}
		printf("btf parse %s\n", med_spread(v, "ms").c_str());
		return 0;
	}
	if (cmd == "combine") {
		// FIG lines of this tracer from standard input.
		std::string line;
		while (std::getline(std::cin, line)) {
			std::vector<std::string> f;
			std::stringstream ss(line);
			std::string t;
			while (std::getline(ss, t, '\t'))
				f.push_back(t);
			if (f.size() == 4 && f[0] == "FIG" && f[1] == opt.name)
				figs.push_back({f[2], f[3]});
		}
		combine();
		return 0;
	}
	if (cmd != "suite" || opt.name.empty() || opt.tracer.empty() || opt.points.empty())
		usage();
	if (opt.record_size < 8 || opt.record_size > 128 || opt.record_size % 8) {
		// The floors come in steps of 8 bytes.
		opt.record_size = std::clamp((opt.record_size + 7) / 8 * 8, 8, 128);
	}

	// The statistics stay on while this descriptor is open, and go off by
	// themselves when the driver dies, however it dies; the same switch as
	// sysctl kernel.bpf_stats_enabled=1.
	int stats_fd = getenv("BENCH_NO_STATS") ? 0 : bpf_enable_stats(BPF_STATS_RUN_TIME);
	if (stats_fd < 0) {
		FILE *f = fopen("/proc/sys/kernel/bpf_stats_enabled", "w");
		if (!f || fputs("1", f) < 0) {
			note("can't enable BPF run-time statistics");
			return 1;
		}
		fclose(f);
	}
	int rc = suite(opt.phases);
	if (stats_fd > 0)
		close(stats_fd);
	return rc;
}
