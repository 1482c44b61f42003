// SPDX-License-Identifier: BSD-2-Clause
// swapscope on the running kernel, as a process: the lines it prints for real
// switches, its last slot, and how SIGINT and SIGTERM end it.
#include "kernel.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <linux/bpf.h>
#include <map>
#include <sched.h>
#include <sys/syscall.h>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{

struct switch_line {
	unsigned long long pid = 0, prev_pid = 0, prev_prio = 0, prev_state = 0, next_pid = 0,
	                   next_prio = 0;
};

// True when the line is exactly the printer's layout: each value in decimal,
// right-aligned in its column or wider than it, never padded past it.
// (Hand-written: std::regex draws false warnings from GCC 12 under the
// sanitizers.)
bool parse_switch_line(const std::string &line, switch_line *out)
{
	static const struct {
		const char *label;
		size_t width;
	} columns[] = {{"pid->", 8},         {"  prev_pid->", 8},  {"  prev_prio->", 5},
	               {" prev_stata->", 5}, {"   next_pid->", 8}, {"   next_prio->", 5}};
	unsigned long long *fields[] = {&out->pid,        &out->prev_pid, &out->prev_prio,
	                                &out->prev_state, &out->next_pid, &out->next_prio};
	size_t at = 0;
	for (size_t i = 0; i < 6; i++) {
		std::string label = columns[i].label;
		if (line.compare(at, label.size(), label) != 0)
			return false;
		at += label.size();
		size_t digits = line.find_first_not_of(' ', at);
		if (digits == std::string::npos)
			return false;
		size_t end = line.find_first_not_of("0123456789", digits);
		if (end == std::string::npos)
			end = line.size();
		size_t blanks = digits - at, count = end - digits;
		if (count == 0 || count > 20 || (count > 1 && line[digits] == '0'))
			return false;
		if (blanks + count != std::max(columns[i].width, count))
			return false;
		errno = 0;
		*fields[i] = strtoull(line.c_str() + digits, nullptr, 10);
		if (errno || (i != 3 && *fields[i] > 0xffffffffull))
			return false; // only prev_state has 64 bits
		at = end;
	}
	return line.compare(at, std::string::npos, " ") == 0;
}

// Fields 18 and 19 of a thread's stat: the kernel's priority as it shows it
// there (prio - 100 for a normal task) and the nice value; false when unread.
bool thread_priority(pid_t pid, pid_t tid, long long *priority, long long *nice)
{
	std::string stat =
	    read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
	size_t close = stat.rfind(')');
	if (close == std::string::npos)
		return false;
	std::istringstream rest(stat.substr(close + 1));
	std::string field;
	for (int n = 3; n <= 19 && rest >> field; n++) {
		if (n == 18)
			*priority = std::stoll(field);
		if (n == 19) {
			*nice = std::stoll(field);
			return true;
		}
	}
	return false;
}

char process_state(pid_t pid)
{
	std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t close = stat.rfind(')');
	return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

bool catches(pid_t pid, int sig)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(status, line))
		if (line.rfind("SigCgt:", 0) == 0)
			return std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1;
	return false;
}

// The ID of the tracer's slot map, found among its descriptors, or 0.
unsigned slot_map_id(pid_t pid)
{
	std::string dir = "/proc/" + std::to_string(pid);
	DIR *d = opendir((dir + "/fd").c_str());
	if (!d)
		return 0;
	unsigned id = 0;
	while (struct dirent *e = readdir(d)) {
		char target[64] = {};
		std::string link = dir + "/fd/" + e->d_name;
		if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0 ||
		    strcmp(target, "anon_inode:bpf-map") != 0)
			continue;
		std::ifstream info(dir + "/fdinfo/" + e->d_name);
		std::map<std::string, unsigned long long> fields;
		std::string line;
		while (std::getline(info, line)) {
			size_t colon = line.find(':');
			if (colon != std::string::npos)
				fields[line.substr(0, colon)] =
				    strtoull(line.c_str() + colon + 1, nullptr, 0);
		}
		unsigned long long type = fields["map_type"], entries = fields["max_entries"],
		                   value_size = fields["value_size"], map_id = fields["map_id"];
		if (type == BPF_MAP_TYPE_ARRAY && entries == 8192 && value_size == 32)
			id = (unsigned)map_id;
	}
	closedir(d);
	return id;
}

struct slot {
	int32_t pid, prev_pid, prev_prio;
	uint32_t padding;
	int64_t prev_state;
	int32_t next_pid, next_prio;
};

// A descriptor of our own on the map, which keeps it after the tracer has
// gone; -1 on failure.
int map_fd(unsigned map_id)
{
	union bpf_attr attr = {};
	attr.map_id = map_id;
	return (int)syscall(SYS_bpf, BPF_MAP_GET_FD_BY_ID, &attr, sizeof(attr));
}

// Every slot of the map, read with plain bpf(2) calls.
std::vector<slot> read_slots(int fd)
{
	std::vector<slot> slots;
	if (fd < 0)
		return slots;
	slots.resize(8192);
	union bpf_attr attr;
	for (uint32_t key = 0; key < slots.size(); key++) {
		attr = {};
		attr.map_fd = (uint32_t)fd;
		attr.key = (uint64_t)(uintptr_t)&key;
		attr.value = (uint64_t)(uintptr_t)&slots[key];
		if (syscall(SYS_bpf, BPF_MAP_LOOKUP_ELEM, &attr, sizeof(attr)) != 0) {
			slots.clear();
			break;
		}
	}
	return slots;
}

// Moves every thread of the process onto the CPUs given.
bool pin_threads(pid_t pid, const cpu_set_t &cpus)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return false;
	bool all = true;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			all &= sched_setaffinity((pid_t)atoi(e->d_name), sizeof(cpus), &cpus) == 0;
	closedir(d);
	return all;
}

const char *signal_name(int sig)
{
	return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "other";
}

class SwapscopeTraced : public tracer_test
{
      protected:
	SwapscopeTraced() : tracer_test("swapscope")
	{
	}
	void SetUp() override
	{
		if (!running_as_root())
			GTEST_SKIP() << "loading BPF programs needs root";
		ensure_tracefs();
	}

	// The tracer below 8192, as in a small system: its own switches are
	// reported, so its polls keep finding records and hardly ever wait.
	process start_tracer_in(pid_t from, pid_t to, int *error)
	{
		spawn_options opts = tracer_command();
		ensure_pid_max(to);
		*error = EEXIST;
		for (pid_t id = from; id < to && *error == EEXIST; id++) {
			process p = spawn_with_pid(opts, id, error);
			if (p.pid > 0)
				return p;
		}
		return process{};
	}

	// Ready once its first block of lines has reached the file (only its
	// head is read: the file grows meanwhile).
	bool wait_for_first_line(const process &tracer)
	{
		return eventually(
		           [&] {
			           return read_head(out_path, 1 << 16).find('\n') !=
			                      std::string::npos ||
			                  process_state(tracer.pid) == 'Z';
		           },
		           std::chrono::seconds(60)) &&
		       process_state(tracer.pid) != 'Z';
	}

	// Every line written, failing the test on one that is off or cut.
	std::vector<switch_line> lines()
	{
		std::vector<switch_line> parsed;
		std::string text = read_file(out_path);
		EXPECT_TRUE(text.empty() || text.back() == '\n') << "a line was cut";
		size_t off = 0;
		for (const auto &line : split_lines(text)) {
			switch_line l;
			if (!parse_switch_line(line, &l) && off++ < 5)
				ADD_FAILURE() << "off layout: '" << line << "'";
			parsed.push_back(l);
		}
		EXPECT_EQ(off, 0u) << "lines off layout";
		return parsed;
	}

	// A ping-pong helper at exactly a process ID from [from, to): an ID
	// that is taken is passed over, any other failure ends the search.
	workload *add_workload_in(pid_t from, pid_t to, const std::string &name, int pause_us,
	                          int *error)
	{
		return add_started_in(from, to, error, [&](pid_t id) {
			return start_pingpong(name, name + "-b", pause_us, id);
		});
	}

	// As add_workload_in, for a helper that start() starts at the ID given.
	workload *add_started_in(pid_t from, pid_t to, int *error,
	                         const std::function<workload(pid_t)> &start)
	{
		ensure_pid_max(to);
		*error = EEXIST;
		for (pid_t id = from; id < to; id++) {
			workload w = start(id);
			if (w.started()) {
				workloads.push_back(w);
				return &workloads.back();
			}
			*error = w.spawn_error;
			if (*error != EEXIST)
				break;
		}
		return nullptr;
	}

	// Traces for a while after the first line, then ends the run with SIGINT.
	std::vector<switch_line> trace_for(std::chrono::milliseconds span)
	{
		process tracer = start_tracer();
		EXPECT_TRUE(wait_for_first_line(tracer));
		std::this_thread::sleep_for(span);
		kill(tracer.pid, SIGINT);
		process_result r = wait_for(tracer, std::chrono::seconds(30));
		EXPECT_TRUE(r.exited)
		    << "timed out " << r.timed_out << ", signal " << r.term_signal;
		EXPECT_EQ(r.exit_status, 0) << r.err;
		return lines();
	}
};

} // namespace

TEST(SwapscopeLayout, ParserTakesOnlyThePrintersLines)
{
	switch_line l;
	EXPECT_TRUE(parse_switch_line("pid->       0  prev_pid->       0  prev_prio->  120 "
	                              "prev_stata->    0   next_pid->    9574   next_prio->  120 ",
	                              &l));
	EXPECT_EQ(l.next_pid, 9574u);
	EXPECT_TRUE(parse_switch_line("pid->    8191  prev_pid->12345678  prev_prio->4294967295 "
	                              "prev_stata->18446744073709551615   next_pid->       1   "
	                              "next_prio->  139 ",
	                              &l));
	EXPECT_EQ(l.prev_state, 18446744073709551615ull);
	const char *off[] = {
	    // one blank too many before pid, a trailing blank missing, a leading zero
	    "pid->        0  prev_pid->       0  prev_prio->  120 prev_stata->    0   "
	    "next_pid->       1   next_prio->  120 ",
	    "pid->       0  prev_pid->       0  prev_prio->  120 prev_stata->    0   "
	    "next_pid->       1   next_prio->  120",
	    "pid->       0  prev_pid->       0  prev_prio->  120 prev_stata->00001   "
	    "next_pid->       1   next_prio->  120 ",
	};
	for (const char *line : off)
		EXPECT_FALSE(parse_switch_line(line, &l)) << line;
}

// Each closed standard descriptor taken at start by one on which writes
// fail, before libbpf opens anything that could land there.
TEST(SwapscopeStreams, ClosedOnesAreFilledAndLinesStillGoOut)
{
	if (!running_as_root())
		GTEST_SKIP() << "loading BPF programs needs root";
	ensure_tracefs();
	expect_closed_streams_guarded_on_the_kernel("swapscope", 0, [](const std::string &line) {
		switch_line l;
		return parse_switch_line(line, &l);
	});
}

TEST_F(SwapscopeTraced, ReportsAHelperProcessItsSecondThreadAndIdle)
{
	int error = 0;
	workload *w = add_workload_in(5000, 8000, "ss-helper", 1000, &error);
	ASSERT_NE(w, nullptr) << "no helper below 8192: " << strerror(error);
	pid_t main_tid = workload_tid(*w, "ss-helper"), peer = workload_tid(*w, "ss-helper-b");
	ASSERT_EQ(main_tid, w->proc.pid);
	ASSERT_GT(peer, 0);
	ASSERT_NE(peer, main_tid);

	std::vector<switch_line> all = trace_for(std::chrono::milliseconds(1500));
	size_t main_out = 0, peer_out = 0, idle_out = 0;
	for (const auto &l : all) {
		EXPECT_LT(l.pid, 8192u);
		if (l.pid == (unsigned)w->proc.pid) {
			EXPECT_TRUE(l.prev_pid == (unsigned)main_tid ||
			            l.prev_pid == (unsigned)peer)
			    << "thread " << l.prev_pid << " is not the helper's";
			main_out += l.prev_pid == (unsigned)main_tid;
			peer_out += l.prev_pid == (unsigned)peer;
		}
		idle_out += l.pid == 0 && l.prev_pid == 0;
	}
	EXPECT_GT(main_out, 0u) << "main thread " << main_tid << " in " << all.size() << " lines";
	EXPECT_GT(peer_out, 0u) << "second thread " << peer << " in " << all.size() << " lines";
	EXPECT_GT(idle_out, 0u) << "no switch away from an idle task";
}

TEST_F(SwapscopeTraced, LastSlotIsReportedAndHigherIdsOnlyAsIncomingThreads)
{
	int error = 0;
	workload *last = add_workload_in(8191, 8192, "ss-8191", 1000, &error);
	if (!last && error == EEXIST)
		GTEST_SKIP() << "process ID 8191 is taken here";
	ASSERT_NE(last, nullptr) << strerror(error);
	pid_t last_pid = last->proc.pid; // the next helper may move the list
	// Never pausing and on the same CPU as the helper at 8191, the helper
	// above 8192 is ready whenever one of 8191's threads goes to sleep, so
	// those switches into it come from a reported process whatever else
	// the machine runs (under load, a CPU's idle task may never get a turn).
	workload *high = add_workload_in(8192, 8300, "ss-high", 0, &error);
	ASSERT_NE(high, nullptr) << "no helper from 8192 to 8299: " << strerror(error);
	cpu_set_t shared;
	ASSERT_EQ(sched_getaffinity(last_pid, sizeof(shared), &shared), 0) << strerror(errno);
	ASSERT_TRUE(pin_threads(high->proc.pid, shared)) << strerror(errno);
	std::set<unsigned long long> high_tids = {
	    (unsigned long long)high->proc.pid,
	    (unsigned long long)workload_tid(*high, "ss-high-b")};

	size_t at_8191 = 0, into_high = 0;
	for (const auto &l : trace_for(std::chrono::milliseconds(1500))) {
		EXPECT_LT(l.pid, 8192u) << "no slot above 8191";
		at_8191 += l.pid == 8191;
		into_high += high_tids.count(l.next_pid);
	}
	EXPECT_GT(at_8191, 0u);
	EXPECT_GT(into_high, 0u) << "a switch into process " << high->proc.pid
	                         << " is reported by its outgoing side";
}

struct stop_case {
	int sig;
	bool busy; // a helper that never pauses, and the tracer's own switches, keep it writing
};

class SwapscopeStops : public SwapscopeTraced, public testing::WithParamInterface<stop_case>
{
};

TEST_P(SwapscopeStops, OneSignalEndsARunningTracerWithZeroAndWholeLines)
{
	int error = 0;
	process tracer;
	if (GetParam().busy) {
		ASSERT_NE(add_workload_in(5000, 6000, "ss-busy", 0, &error), nullptr)
		    << strerror(error);
		tracer = start_tracer_in(6000, 8000, &error);
		ASSERT_GT(tracer.pid, 0) << strerror(error);
	} else {
		tracer = start_tracer();
	}
	ASSERT_TRUE(wait_for_first_line(tracer));
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	kill(tracer.pid, GetParam().sig);
	process_result r = wait_for(tracer, std::chrono::seconds(20));
	ASSERT_FALSE(r.timed_out) << "one " << signal_name(GetParam().sig) << " did not end it";
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_FALSE(lines().empty());
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, SwapscopeStops,
                         testing::Values(stop_case{SIGINT, false}, stop_case{SIGTERM, false},
                                         stop_case{SIGINT, true}, stop_case{SIGTERM, true}),
                         [](const testing::TestParamInfo<stop_case> &info) {
	                         return std::string(info.param.sig == SIGINT ? "Sigint"
	                                                                     : "Sigterm") +
	                                (info.param.busy ? "Busy" : "Quiet");
                         });

TEST_F(SwapscopeTraced, SignalsDuringStartUpAreAbsorbed)
{
	// Each round holds the tracer stopped, so that the signals sent meanwhile
	// are taken at a known point: before its perf buffer exists, and so
	// before its poll loop begins. Its start-up takes a few tens of
	// milliseconds, so on a loaded machine an attempt may miss it; and a stop
	// that finds the perf buffer already made may have landed in the first
	// wait, which a stop and continue ends with 0 by design. Either way a
	// fresh tracer tries again; signals that ended the run would end it in
	// every attempt.
	process tracer;
	int landed = 0;
	for (int attempt = 0; attempt < 10; attempt++) {
		if (tracer.pid > 0) {
			kill(tracer.pid, SIGKILL);
			wait_for(tracer, std::chrono::seconds(10));
		}
		tracer = start_tracer();
		// Both handlers are in before the open; until then a signal would kill it.
		ASSERT_TRUE(eventually(
		    [&] { return catches(tracer.pid, SIGINT) && catches(tracer.pid, SIGTERM); },
		    std::chrono::seconds(30)));
		landed = 0;
		bool stopped_polling = false;
		for (int round = 0; round < 20 && !has_epoll_fd(tracer.pid); round++) {
			kill(tracer.pid, SIGSTOP);
			ASSERT_TRUE(eventually([&] { return process_state(tracer.pid) == 'T'; },
			                       std::chrono::seconds(10)));
			stopped_polling = has_epoll_fd(tracer.pid);
			if (!stopped_polling) {
				kill(tracer.pid, SIGINT);
				kill(tracer.pid, SIGTERM);
				landed++;
			}
			kill(tracer.pid, SIGCONT);
			if (stopped_polling)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
		if (!landed)
			continue;
		if (wait_for_first_line(tracer))
			break;
		process_result early = wait_for(tracer, std::chrono::seconds(10));
		tracer = process{};
		ASSERT_TRUE(stopped_polling)
		    << "ended after " << landed << " rounds of signals: status "
		    << early.exit_status << ", signal " << early.term_signal << "\n"
		    << early.err;
		landed = 0;
	}
	ASSERT_GT(landed, 0) << "no attempt had its start-up signalled and went on";
	printf("%d rounds of signals during the start-up\n", landed);
	kill(tracer.pid, SIGINT);
	process_result r = wait_for(tracer, std::chrono::seconds(20));
	ASSERT_TRUE(r.exited) << "timed out " << r.timed_out << ", signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_FALSE(lines().empty());
}

TEST_F(SwapscopeTraced, EndsByItselfAfterItsPolls)
{
	// Under a steady load each poll returns at once; 10000 of them take seconds.
	int error = 0;
	ASSERT_NE(add_workload_in(5000, 8000, "ss-load", 100, &error), nullptr) << strerror(error);
	process tracer = start_tracer();
	process_result r = wait_for(tracer, std::chrono::seconds(600));
	ASSERT_FALSE(r.timed_out);
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_FALSE(lines().empty());
}

TEST_F(SwapscopeTraced, EachSlotHoldsItsOwnProcessAndUntouchedPadding)
{
	int error = 0;
	workload *w = add_workload_in(5000, 8000, "ss-slot", 1000, &error);
	ASSERT_NE(w, nullptr) << strerror(error);
	std::set<int32_t> tids = {w->proc.pid, workload_tid(*w, "ss-slot-b")};
	process tracer = start_tracer();
	ASSERT_TRUE(wait_for_first_line(tracer));
	unsigned id = slot_map_id(tracer.pid);
	int map = id ? map_fd(id) : -1;
	std::vector<slot> slots = read_slots(map);
	if (map >= 0)
		close(map);
	kill(tracer.pid, SIGINT);
	process_result r = wait_for(tracer, std::chrono::seconds(30));
	EXPECT_TRUE(r.exited && r.exit_status == 0) << r.err;
	ASSERT_NE(id, 0u) << "no slot map among the tracer's descriptors";
	ASSERT_EQ(slots.size(), 8192u) << "slots unreadable: " << strerror(errno);

	size_t used = 0;
	for (size_t i = 0; i < slots.size(); i++) {
		const slot &s = slots[i];
		EXPECT_EQ(s.padding, 0u) << "slot " << i;
		bool empty = !s.pid && !s.prev_pid && !s.prev_prio && !s.prev_state &&
		             !s.next_pid && !s.next_prio;
		if (empty)
			continue;
		used++;
		EXPECT_EQ(s.pid, (int32_t)i) << "slot " << i << " holds another process";
	}
	EXPECT_GT(used, 1u);
	const slot &mine = slots[(size_t)w->proc.pid];
	EXPECT_EQ(mine.pid, w->proc.pid);
	EXPECT_TRUE(tids.count(mine.prev_pid))
	    << "thread " << mine.prev_pid << " is not the helper's";
	EXPECT_EQ(slots[0].prev_pid, 0) << "slot 0 is the idle tasks'";
}

TEST_F(SwapscopeTraced, PrioritiesAreThoseOfTheThreadsGoingOutAndComingIn)
{
	// Two nice values other than the default, so that neither a constant nor
	// the other thread's priority passes.
	int error = 0;
	workload *w = add_started_in(5000, 8000, &error, [](pid_t id) {
		return start_niced_pingpong("ss-nice", 5, "ss-nice-b", -5, 1000, id);
	});
	ASSERT_NE(w, nullptr) << "no helper below 8192: " << strerror(error);
	struct thread {
		const char *name;
		long long nice;
		pid_t tid = -1;
		long long prio = 0;
		size_t out = 0, in = 0, wrong_out = 0, wrong_in = 0;
		unsigned long long seen_out = 0, seen_in = 0; // a wrong value, for the message
	} threads[] = {{"ss-nice", 5}, {"ss-nice-b", -5}};
	for (auto &t : threads) {
		t.tid = workload_tid(*w, t.name);
		ASSERT_GT(t.tid, 0) << t.name << ": " << read_file(w->proc.stderr_path);
		long long priority = 0, nice = 0;
		ASSERT_TRUE(thread_priority(w->proc.pid, t.tid, &priority, &nice)) << t.name;
		ASSERT_EQ(nice, t.nice) << t.name;
		// The kernel's own figure, which /proc shows less 100.
		t.prio = priority + 100;
		EXPECT_EQ(t.prio, 120 + t.nice) << t.name << ": prio is 120 + nice";
	}
	ASSERT_NE(threads[0].prio, threads[1].prio);

	for (const auto &l : trace_for(std::chrono::milliseconds(1500))) {
		for (auto &t : threads) {
			if (l.pid == (unsigned)w->proc.pid && l.prev_pid == (unsigned)t.tid) {
				t.out++;
				if (l.prev_prio != (unsigned long long)t.prio)
					t.wrong_out++, t.seen_out = l.prev_prio;
			}
			if (l.next_pid == (unsigned)t.tid) {
				t.in++;
				if (l.next_prio != (unsigned long long)t.prio)
					t.wrong_in++, t.seen_in = l.next_prio;
			}
		}
	}
	for (const auto &t : threads) {
		EXPECT_GT(t.out, 0u) << t.name << " never left a CPU";
		EXPECT_GT(t.in, 0u) << t.name << " never took a CPU";
		EXPECT_EQ(t.wrong_out, 0u) << t.name << " (prio " << t.prio << ") left a CPU with "
		                           << "prev_prio " << t.seen_out << " in " << t.wrong_out
		                           << " of " << t.out << " lines";
		EXPECT_EQ(t.wrong_in, 0u) << t.name << " (prio " << t.prio << ") took a CPU with "
		                          << "next_prio " << t.seen_in << " in " << t.wrong_in
		                          << " of " << t.in << " lines";
	}
}

TEST_F(SwapscopeTraced, AfterTheRunAHelpersSlotHoldsItsLastSwitchAwayWhole)
{
	// Niced, so that no default priority passes for its own; its threads
	// share one CPU, so its records reach the output in the order they
	// were sent.
	int error = 0;
	workload *w = add_started_in(5000, 8000, &error, [](pid_t id) {
		return start_niced_pingpong("ss-last", 3, "ss-last-b", 7, 1000, id);
	});
	ASSERT_NE(w, nullptr) << "no helper below 8192: " << strerror(error);
	const pid_t pid = w->proc.pid;
	const pid_t tids[] = {pid, workload_tid(*w, "ss-last-b")};
	ASSERT_GT(tids[1], 0);
	// Stopped, a process switches away no more: the last switch away of
	// each thread is its stop, with prev_state 4 (__TASK_STOPPED).
	auto stops_printed = [&](const std::string &text) {
		std::set<unsigned long long> stopped;
		for (const auto &line : split_lines(text)) {
			switch_line l;
			if (parse_switch_line(line, &l) && l.pid == (unsigned)pid &&
			    l.prev_state == 4)
				stopped.insert(l.prev_pid);
		}
		return stopped.count((unsigned)tids[0]) && stopped.count((unsigned)tids[1]);
	};
	// The tracer may end by its own polls before it has taken the stops
	// from its rings (in well under a second on an idle machine): then a
	// fresh run tries again.
	for (int attempt = 0; attempt < 5; attempt++) {
		kill(pid, SIGCONT);
		process tracer = start_tracer();
		ASSERT_TRUE(wait_for_first_line(tracer)) << read_file(tracer.stderr_path);
		unsigned id = slot_map_id(tracer.pid);
		int map = id ? map_fd(id) : -1; // the slots, after the run too
		kill(pid, SIGSTOP);
		bool stopped = eventually(
		    [&] { return run_state(tids[0]) == 'T' && run_state(tids[1]) == 'T'; },
		    std::chrono::seconds(10));
		eventually(
		    [&] {
			    return process_state(tracer.pid) == 'Z' ||
			           stops_printed(read_file(out_path));
		    },
		    std::chrono::seconds(30));
		kill(tracer.pid, SIGINT);
		process_result r = wait_for(tracer, std::chrono::seconds(30));
		std::vector<slot> slots = read_slots(map);
		if (map >= 0)
			close(map);
		ASSERT_TRUE(stopped) << "the helper's threads never stopped";
		ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
		ASSERT_NE(id, 0u) << "no slot map among the tracer's descriptors";
		ASSERT_EQ(slots.size(), 8192u) << "slots unreadable: " << strerror(errno);
		if (!stops_printed(read_file(out_path))) {
			printf("attempt %d: the run ended before its stops were printed\n",
			       attempt + 1);
			continue;
		}

		switch_line last;
		for (const auto &l : lines())
			if (l.pid == (unsigned)pid)
				last = l;
		// What the test knows of it; the incoming side only the line tells.
		EXPECT_EQ(last.prev_state, 4u) << "its stop is its last switch away";
		EXPECT_EQ(last.prev_prio, last.prev_pid == (unsigned)tids[0] ? 123u : 127u)
		    << "thread " << last.prev_pid << ": 120 + its nice value";
		const slot &s = slots[(size_t)pid];
		const struct {
			const char *field;
			unsigned long long slot, printed;
		} fields[] = {
		    {"pid", (uint32_t)s.pid, last.pid},
		    {"prev_pid", (uint32_t)s.prev_pid, last.prev_pid},
		    {"prev_prio", (uint32_t)s.prev_prio, last.prev_prio},
		    {"prev_state", (unsigned long long)s.prev_state, last.prev_state},
		    {"next_pid", (uint32_t)s.next_pid, last.next_pid},
		    {"next_prio", (uint32_t)s.next_prio, last.next_prio},
		};
		for (const auto &f : fields)
			EXPECT_EQ(f.slot, f.printed) << f.field << " in slot " << pid;
		return;
	}
	FAIL() << "no run printed the helper's stops before it ended";
}
