// SPDX-License-Identifier: BSD-2-Clause
// runqwait's records as the kernel sends them: the test loads the tracer's own
// skeleton, reads its perf buffer itself and judges all 48 bytes of every
// record while processes of its own run at known process IDs.
#include "runqwait.skel.h"

#include "kernel.h"
#include "libbpf_log.h"
#include "process.h"

#include <gtest/gtest.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace
{

struct pid_data {
	__u64 pid;
	__u64 enter_timestamp;
	__u64 time;
	__u64 run_timestamp;
	char comm[16];
};
static_assert(sizeof(pid_data) == 48);
static_assert(offsetof(pid_data, enter_timestamp) == 8);
static_assert(offsetof(pid_data, time) == 16);
static_assert(offsetof(pid_data, run_timestamp) == 24);
static_assert(offsetof(pid_data, comm) == 32);

// A 48-byte record with its 4-byte size word, padded to whole 8-byte units.
constexpr __u32 sample_size = 52;
constexpr unsigned slots = 8192;
// The IDs this test gives its own processes: each has a slot.
constexpr pid_t first_own_pid = 7000, last_own_pid = 7999;

std::string describe(const pid_data &r)
{
	char text[160];
	snprintf(text, sizeof(text), "pid %llu enter %llu time %llu run %llu comm '%.16s'",
	         (unsigned long long)r.pid, (unsigned long long)r.enter_timestamp,
	         (unsigned long long)r.time, (unsigned long long)r.run_timestamp, r.comm);
	return text;
}

std::string comm_of(const pid_data &r)
{
	return std::string(r.comm, strnlen(r.comm, sizeof(r.comm)));
}

// Only system calls: the child of a raw clone shares nothing with the test's state.
[[noreturn]] void nap_repeatedly(int naps, long nap_ns)
{
	prctl(PR_SET_NAME, "rq-sleeper");
	// Its child's start is enqueued while it is current: that stamps its slot
	// once, so that a stamp left behind would show at every later nap.
	long child = syscall(SYS_fork);
	if (child == 0)
		syscall(SYS_exit_group, 0);
	if (child > 0)
		syscall(SYS_wait4, child, nullptr, 0, nullptr);
	struct timespec nap = {0, nap_ns};
	for (int i = 0; i < naps; i++)
		syscall(SYS_nanosleep, &nap, nullptr);
	syscall(SYS_exit_group, 0);
	__builtin_unreachable();
}

// A child of the test that only sleeps, at the first free ID of ours; -1 if none.
pid_t start_sleeper(int naps, long nap_ns)
{
	ensure_pid_max(last_own_pid);
	for (pid_t id = first_own_pid; id <= last_own_pid; id++) {
		pid_t got = fork_with_pid(id);
		if (got == 0)
			nap_repeatedly(naps, nap_ns);
		if (got > 0)
			return got;
		if (errno != EEXIST)
			return -1;
	}
	return -1;
}

class RunqwaitRecords : public testing::Test
{
      protected:
	void SetUp() override
	{
		if (!running_as_root())
			GTEST_SKIP() << "loading BPF programs needs root";
		if (!kernel_has_kprobes())
			GTEST_SKIP() << "kernel " << kernel_release()
			             << " has no kprobes: runqwait's programs can't attach (the "
			                "guest's kernel has them)";
		libbpf_log.clear();
		libbpf_set_print(capture_libbpf);
		skel = runqwait_bpf__open_and_load();
		ASSERT_NE(skel, nullptr) << strerror(errno) << "\n" << libbpf_log;
		ASSERT_EQ(runqwait_bpf__attach(skel), 0) << libbpf_log;
	}

	void TearDown() override
	{
		for (auto &w : workloads)
			stop(w);
		if (sleeper > 0) {
			kill(sleeper, SIGKILL);
			waitpid(sleeper, nullptr, 0);
		}
		perf_buffer__free(reader);
		runqwait_bpf__destroy(skel);
	}

	// Records sent before this reach nobody.
	void open_reader()
	{
		reader = perf_buffer__new(bpf_map__fd(skel->maps.perf), 64, on_sample, on_lost,
		                          this, nullptr);
		ASSERT_NE(reader, nullptr) << strerror(errno) << "\n" << libbpf_log;
	}

	// Reads until the time is up or done() holds, whichever comes first.
	void read_for(std::chrono::milliseconds span, const std::function<bool()> &done = nullptr)
	{
		auto deadline = std::chrono::steady_clock::now() + span;
		while (std::chrono::steady_clock::now() < deadline && !(done && done())) {
			int err = perf_buffer__poll(reader, 50);
			if (err < 0 && err != -EINTR) {
				ADD_FAILURE() << "poll: " << strerror(-err);
				return;
			}
		}
	}

	// A helper that start() starts at the ID given, at the first free one of ours.
	workload &start_own(const std::function<workload(pid_t)> &start)
	{
		ensure_pid_max(last_own_pid);
		for (pid_t id = first_own_pid; id <= last_own_pid; id++) {
			workloads.push_back(start(id));
			if (workloads.back().started() || workloads.back().spawn_error != EEXIST)
				break;
		}
		return workloads.back();
	}

	std::vector<pid_data> records_of(__u64 pid) const
	{
		std::vector<pid_data> mine;
		for (const auto &r : records)
			if (r.pid == pid)
				mine.push_back(r);
		return mine;
	}

	// Every record whole, and no stamp sent twice.
	void check_every_record() const
	{
		EXPECT_EQ(sizes, (std::set<__u32>{sample_size})) << "sizes of the raw samples";
		const struct {
			const char *what;
			std::function<bool(const pid_data &)> holds;
		} properties[] = {
		    {"enter_timestamp set",
		     [](const pid_data &r) { return r.enter_timestamp != 0; }},
		    {"run_timestamp >= enter_timestamp",
		     [](const pid_data &r) { return r.run_timestamp >= r.enter_timestamp; }},
		    {"time = run - enter",
		     [](const pid_data &r) {
			     return r.time == r.run_timestamp - r.enter_timestamp;
		     }},
		    {"pid below 8192", [](const pid_data &r) { return r.pid < slots; }},
		    {"comm NUL-terminated",
		     [](const pid_data &r) {
			     return memchr(r.comm, 0, sizeof(r.comm)) != nullptr;
		     }},
		};
		for (const auto &p : properties) {
			size_t broken = 0;
			const pid_data *first = nullptr;
			for (const auto &r : records)
				if (!p.holds(r) && broken++ == 0)
					first = &r;
			EXPECT_EQ(broken, 0u)
			    << p.what << " fails in " << broken << " of " << records.size()
			    << " records, first: " << (first ? describe(*first) : "");
		}
		std::map<std::pair<__u64, __u64>, size_t> per_stamp;
		size_t repeated = 0;
		const pid_data *first = nullptr;
		for (const auto &r : records)
			if (per_stamp[{r.pid, r.enter_timestamp}]++ == 1 && repeated++ == 0)
				first = &r;
		EXPECT_EQ(repeated, 0u)
		    << "stamps sent more than once, first: " << (first ? describe(*first) : "");
	}

	runqwait_bpf *skel = nullptr;
	perf_buffer *reader = nullptr;
	std::vector<pid_data> records;
	std::set<__u32> sizes;
	__u64 lost = 0;
	std::vector<workload> workloads;
	pid_t sleeper = -1;

      private:
	static void on_sample(void *ctx, int, void *data, __u32 size)
	{
		auto *self = static_cast<RunqwaitRecords *>(ctx);
		self->sizes.insert(size);
		pid_data r = {};
		memcpy(&r, data, std::min<size_t>(size, sizeof(r)));
		self->records.push_back(r);
	}
	static void on_lost(void *ctx, int, __u64 count)
	{
		static_cast<RunqwaitRecords *>(ctx)->lost += count;
	}
};

} // namespace

TEST_F(RunqwaitRecords, APingPongsRecordsAreWholeEachStampSentOnceAndItsSlotLeftEmpty)
{
	workload &w =
	    start_own([](pid_t id) { return start_pingpong("rq-rec-a", "rq-rec-b", 500, id); });
	ASSERT_TRUE(w.started()) << strerror(w.spawn_error);
	const pid_t pid = w.proc.pid;
	open_reader(); // both threads named by now
	read_for(std::chrono::milliseconds(1500));
	stop(w);
	read_for(std::chrono::milliseconds(300)); // what the rings still hold

	check_every_record();
	std::vector<pid_data> mine = records_of((__u64)pid);
	EXPECT_GT(mine.size(), 0u)
	    << records.size() << " records, none of pid " << pid << "; lost " << lost;
	std::map<std::string, size_t> by_comm;
	for (const auto &r : mine)
		by_comm[comm_of(r)]++;
	// Each thread wakes the other, then blocks: both are current at a dequeue.
	EXPECT_GT(by_comm["rq-rec-a"], 0u);
	EXPECT_GT(by_comm["rq-rec-b"], 0u);
	EXPECT_EQ(by_comm.size(), 2u) << "only its two threads' names";

	// The slot carries at most a stamp: a record is never assembled in it.
	pid_data slot;
	memset(&slot, 0xff, sizeof(slot));
	int key = pid;
	ASSERT_EQ(bpf_map_lookup_elem(bpf_map__fd(skel->maps.pid_map), &key, &slot), 0);
	EXPECT_EQ(slot.pid, 0u) << describe(slot);
	EXPECT_EQ(slot.time, 0u) << describe(slot);
	EXPECT_EQ(slot.run_timestamp, 0u) << describe(slot);
	EXPECT_EQ(std::string(slot.comm, sizeof(slot.comm)), std::string(16, '\0'))
	    << describe(slot);
}

TEST_F(RunqwaitRecords, AProcessThatOnlySleepsIsReportedAHandfulOfTimesAtMost)
{
	open_reader(); // before its start, which stamps it
	const int naps = 100;
	sleeper = start_sleeper(naps, 2'000'000);
	ASSERT_GT(sleeper, 0) << strerror(errno);
	// Timer wake-ups are enqueued from interrupt context, with someone else current.
	bool ended = false;
	read_for(std::chrono::seconds(30), [&] {
		ended = ended || waitpid(sleeper, nullptr, WNOHANG) == sleeper;
		return ended;
	});
	ASSERT_TRUE(ended) << "still napping after 30 s";
	const pid_t pid = sleeper;
	sleeper = -1;
	read_for(std::chrono::milliseconds(300));

	check_every_record();
	std::vector<pid_data> mine = records_of((__u64)pid);
	std::string listed;
	for (const auto &r : mine)
		listed += "\n" + describe(r);
	EXPECT_GE(mine.size(), 1u) << "its child's start stamps it once; lost " << lost;
	EXPECT_LE(mine.size(), 5u) << naps << " naps:" << listed;
}

TEST_F(RunqwaitRecords, AWakerIsTimedFromItsLatestEnqueueNotItsFirst)
{
	// Each round the waker wakes one process, spins for the pause, wakes
	// another and then sleeps: its sleep's dequeue must claim the second
	// wake's stamp, not the first's, or the pause would count as waiting.
	const int pause_us = 2000, rounds = 30;
	open_reader(); // before its rounds begin
	workload &w =
	    start_own([&](pid_t id) { return start_wake_two("rq-waker", pause_us, rounds, id); });
	ASSERT_TRUE(w.started()) << strerror(w.spawn_error);
	const pid_t pid = w.proc.pid;
	bool ended = false;
	read_for(std::chrono::seconds(60), [&] { return ended = run_state(pid) == 'Z'; });
	ASSERT_TRUE(ended) << "still waking after 60 s";
	read_for(std::chrono::milliseconds(300)); // what the rings still hold

	struct round {
		unsigned long long woken, paused, slept;
	};
	std::vector<round> times;
	for (const auto &line : split_lines(read_file(w.proc.stdout_path))) {
		round t;
		if (sscanf(line.c_str(), "round %llu %llu %llu", &t.woken, &t.paused, &t.slept) ==
		    3)
			times.push_back(t);
	}
	ASSERT_EQ(times.size(), (size_t)rounds) << read_file(w.proc.stderr_path);

	check_every_record();
	std::vector<pid_data> mine = records_of((__u64)pid);
	size_t judged = 0, from_earlier = 0;
	std::string first;
	for (const auto &t : times) {
		// The middle of the pause: the first wake's stamp lies before it,
		// the second's after it, by half the pause either way, so the
		// clocks of the kernel and of user space need not agree closely.
		const unsigned long long middle = t.woken + (t.paused - t.woken) / 2;
		// The round's last record: its sleep's, or one still later.
		const pid_data *last = nullptr;
		for (const auto &r : mine)
			if (r.run_timestamp > middle && r.run_timestamp <= t.slept &&
			    (!last || r.run_timestamp > last->run_timestamp))
				last = &r;
		if (!last)
			continue;
		judged++;
		EXPECT_EQ(comm_of(*last), "rq-waker") << describe(*last);
		if (last->enter_timestamp <= middle && from_earlier++ == 0)
			first = describe(*last) + ", first wake's return at " +
			        std::to_string(t.woken) + ", second wake at " +
			        std::to_string(t.paused);
	}
	printf("%zu of %d rounds ended in a record\n", judged, rounds);
	EXPECT_GT(judged, (size_t)rounds / 2)
	    << "rounds whose sleep left a record, of " << rounds << "; lost " << lost;
	EXPECT_EQ(from_earlier, 0u) << "of " << judged << " rounds timed from a stamp before the "
	                            << pause_us << " us pause, first: " << first;
}
