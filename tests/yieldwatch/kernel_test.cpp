// SPDX-License-Identifier: BSD-2-Clause
// yieldwatch on the running kernel, as a process: on this machine and in the
// QEMU guest, so only the support helpers and plain system calls.
//
// The tracer reports its own switches too, and every record wakes it, so it
// keeps itself busy: its output file grows from the start, which tells that
// it is tracing, and its poll spends only moments in a wait.
#include "kernel.h"
#include "process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

struct switch_line {
	std::string comm;
	unsigned long long prev_pid = 0, next_pid = 0;
};

bool is_id_column(const std::string &s)
{
	size_t digits = s.find_first_not_of(' ');
	if (digits == std::string::npos ||
	    s.find_first_not_of("0123456789", digits) != std::string::npos)
		return false;
	return s[digits] != '0' || digits == s.size() - 1;
}

// True when the line is exactly the printer's layout for a name of at most 16
// characters and IDs of at most 10 digits, which is all a kernel produces.
bool parse_switch_line(const std::string &line, switch_line *out)
{
	if (line.size() != 117 || line[0] != '[' || line[17] != ']' ||
	    line.compare(18, 10, "  Process ") != 0 ||
	    line.compare(38, 26, "  |  preempted by Process ") != 0 ||
	    line.compare(74, 19, "  |  at timestamp [") != 0 || line[116] != ']')
		return false;
	std::string prev = line.substr(28, 10), next = line.substr(64, 10);
	if (!is_id_column(prev) || !is_id_column(next) || !is_time_text(line.substr(93, 23)))
		return false;
	out->comm = line.substr(1, 16);
	out->comm.erase(out->comm.find_last_not_of(' ') + 1);
	out->prev_pid = std::stoull(prev);
	out->next_pid = std::stoull(next);
	return true;
}

// Reads a growing output file line by line, from where it stopped last, a
// bounded amount at a time: the writer may be faster than the reader.
class line_reader
{
      public:
	explicit line_reader(std::string path) : path_(std::move(path))
	{
	}
	// Calls f on each complete line within the next max_bytes written since
	// the last call. Returns the bytes taken.
	template <typename F> size_t each_new_line(F f, size_t max_bytes = 1 << 20)
	{
		std::ifstream in(path_, std::ios::binary);
		in.seekg((std::streamoff)offset_);
		std::string chunk(max_bytes, '\0');
		in.read(chunk.data(), (std::streamsize)max_bytes);
		chunk.resize((size_t)in.gcount());
		size_t start = 0, end;
		while ((end = chunk.find('\n', start)) != std::string::npos) {
			f(chunk.substr(start, end - start));
			start = end + 1;
		}
		offset_ += start;
		tail_ = chunk.substr(start);
		return start;
	}
	// Every line up to the end the file has now: for a writer that has ended.
	template <typename F> void each_remaining_line(F f)
	{
		struct stat st;
		size_t end = stat(path_.c_str(), &st) == 0 ? (size_t)st.st_size : 0;
		while (offset_ < end && each_new_line(f) > 0) {
		}
	}
	// What follows the last newline: empty once every line is whole.
	const std::string &tail() const
	{
		return tail_;
	}

      private:
	std::string path_;
	size_t offset_ = 0;
	std::string tail_;
};

// Checks every line against the layout and keeps count of what was seen.
struct line_census {
	size_t lines = 0, off_layout = 0;
	std::string first_off_layout;
	bool add(const std::string &line, switch_line *parsed)
	{
		lines++;
		if (parse_switch_line(line, parsed))
			return true;
		if (!off_layout++)
			first_off_layout = line;
		return false;
	}
};

off_t file_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

class YieldwatchTraced : public testing::Test
{
      protected:
	void SetUp() override
	{
		if (!running_as_root())
			GTEST_SKIP() << "loading BPF programs needs root";
		ensure_tracefs();
		out_path = temp_path("yieldwatch.out");
	}
	void TearDown() override
	{
		if (tracer.pid > 0 && !reaped)
			wait_for(tracer, 1ms); // kills one still running
		if (!out_path.empty())
			unlink(out_path.c_str());
	}

	void start_tracer(std::vector<std::string> args = {})
	{
		spawn_options opts = command({tracer_path("yieldwatch")});
		opts.argv.insert(opts.argv.end(), args.begin(), args.end());
		opts.stdout_path = out_path;
		opts.file_size_limit = tracer_output_limit;
		tracer = spawn(opts);
	}

	// Its first lines have reached the file: it is attached and polling.
	testing::AssertionResult wait_until_writing()
	{
		if (eventually([&] { return file_size(out_path) > 0; }, 60s))
			return testing::AssertionSuccess();
		return testing::AssertionFailure() << "no line within a minute; its stderr:\n"
		                                   << read_file(tracer.stderr_path);
	}

	process_result end_with_sigint(std::chrono::milliseconds bound)
	{
		kill(tracer.pid, SIGINT);
		reaped = true;
		return wait_for(tracer, bound);
	}

	// Once it has ended: some lines, every one whole and on layout.
	void expect_whole_lines(const char *if_cut)
	{
		line_reader reader(out_path);
		line_census census;
		reader.each_remaining_line([&](const std::string &line) {
			switch_line l;
			census.add(line, &l);
		});
		EXPECT_GT(census.lines, 0u);
		EXPECT_EQ(census.off_layout, 0u) << "first: '" << census.first_off_layout << "'";
		EXPECT_EQ(reader.tail(), "") << if_cut;
	}

	std::string out_path;
	process tracer;
	bool reaped = false;
};

TEST_F(YieldwatchTraced, ReportsANamedThreadByItsThreadIdBothWays)
{
	const std::string name = "yw-napper";
	std::atomic<pid_t> tid{0};
	// Stopped and joined however the test leaves.
	std::jthread napper([&](std::stop_token stop) {
		prctl(PR_SET_NAME, name.c_str());
		tid = gettid();
		while (!stop.stop_requested()) {
			struct timespec ms = {0, 1000000};
			nanosleep(&ms, nullptr);
		}
	});
	ASSERT_TRUE(eventually([&] { return tid != 0; }, 10s));
	ASSERT_NE(tid.load(), getpid()) << "a thread other than the main one";

	start_tracer();
	ASSERT_TRUE(wait_until_writing());

	line_reader reader(out_path);
	line_census census;
	size_t out_as_named = 0, out_misnamed = 0, in = 0, idle_out = 0, idle_misnamed = 0;
	std::string misnamed;
	auto take = [&](const std::string &line) {
		switch_line l;
		if (!census.add(line, &l))
			return;
		if (l.prev_pid == (unsigned long long)tid.load()) {
			l.comm == name ? out_as_named++ : out_misnamed++;
			if (l.comm != name)
				misnamed = line;
		}
		in += l.next_pid == (unsigned long long)tid.load();
		if (l.prev_pid == 0) {
			idle_out++;
			idle_misnamed += l.comm.rfind("swapper/", 0) != 0;
		}
	};
	eventually(
	    [&] {
		    reader.each_new_line(take);
		    return out_as_named > 0 && in > 0 && idle_out > 0;
	    },
	    60s);
	process_result r = end_with_sigint(30s);
	ASSERT_TRUE(r.exited) << "timed out " << r.timed_out << ", signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 0) << r.err;
	reader.each_remaining_line(take); // the lines written out as it ended

	EXPECT_EQ(census.off_layout, 0u)
	    << "of " << census.lines << ", first: '" << census.first_off_layout << "'";
	EXPECT_EQ(reader.tail(), "") << "the last line was cut";
	EXPECT_GT(out_as_named, 0u) << "thread " << tid << " never seen leaving its CPU";
	EXPECT_EQ(out_misnamed, 0u) << "the name is the outgoing thread's: '" << misnamed << "'";
	EXPECT_GT(in, 0u) << "thread " << tid << " never seen taking a CPU";
	EXPECT_GT(idle_out, 0u) << "no CPU seen leaving idle";
	EXPECT_EQ(idle_misnamed, 0u) << "ID 0 is an idle task, named swapper/N";
}

TEST_F(YieldwatchTraced, OneSigintEndsItWithinASecondWhileItWritesToAFile)
{
	start_tracer();
	ASSERT_TRUE(wait_until_writing());
	off_t before = file_size(out_path);
	ASSERT_TRUE(eventually([&] { return file_size(out_path) > before; }, 30s))
	    << "it should be writing block after block";

	// The QEMU guest (TCG) takes under 200 ms as well, reading of the
	// output file by wait_for included.
	process_result r = end_with_sigint(1s);
	ASSERT_FALSE(r.timed_out) << "SIGINT did not end it within a second";
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 0) << r.err;
	expect_whole_lines("the buffered lines are written whole as main returns");
}

TEST_F(YieldwatchTraced, StopsAndContinuesEndItWithZeroIfAtAllAndCutNoLine)
{
	// A stop ends the run only when it lands in a wait with nothing ready
	// (-EINTR, pinned by the scripted tests), which its own records make
	// rare; one that lands elsewhere changes nothing, and from outside the
	// two look alike. Whichever it was, the run goes on or ends with 0, and
	// every line is whole.
	start_tracer();
	ASSERT_TRUE(wait_until_writing());
	stop_rounds s;
	reaped = true;
	process_result r = stop_and_continue_then_end(tracer, 20, &s);
	ASSERT_TRUE(r.exited) << "timed out " << r.timed_out << ", signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 0) << "after " << s.rounds << " stops\n" << r.err;
	expect_whole_lines("a line was cut");
}

TEST_F(YieldwatchTraced, ArgumentsAreIgnored)
{
	start_tracer({"--help", "-p", "1", "extra"});
	ASSERT_TRUE(wait_until_writing());
	process_result r = end_with_sigint(30s);
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 0);
	for (const auto &line : split_lines(r.err))
		EXPECT_EQ(line.rfind("libbpf: ", 0), 0u) << "only libbpf's log on stderr: " << line;
	switch_line l;
	std::vector<std::string> lines = split_lines(read_file(out_path));
	ASSERT_FALSE(lines.empty());
	EXPECT_TRUE(parse_switch_line(lines.front(), &l)) << lines.front();
}

// Each closed standard descriptor taken at start by one on which writes
// fail, before libbpf opens anything that could land there.
TEST(YieldwatchStreams, ClosedOnesAreFilledAndLinesStillGoOut)
{
	if (!running_as_root())
		GTEST_SKIP() << "loading BPF programs needs root";
	ensure_tracefs();
	expect_closed_streams_guarded_on_the_kernel("yieldwatch", 0, [](const std::string &line) {
		switch_line l;
		return parse_switch_line(line, &l);
	});
}

// yieldwatch | head -n 1: the reader goes after one line, and the tracer's
// next block into the pipe ends it by SIGPIPE, its default action.
TEST(YieldwatchPipe, EndsBySigpipeOnceTheReaderHasGone)
{
	if (!running_as_root())
		GTEST_SKIP() << "loading BPF programs needs root";
	ensure_tracefs();
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	process tracer;
	tracer.stderr_path = temp_path("yieldwatch.err");
	std::string path = tracer_path("yieldwatch");
	char *argv[] = {path.data(), nullptr};
	int err_fd = open(tracer.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(err_fd, 0);
	tracer.pid = fork();
	if (tracer.pid == 0) {
		struct sigaction dfl = {};
		dfl.sa_handler = SIG_DFL;
		for (int sig = 1; sig < NSIG; sig++)
			sigaction(sig, &dfl, nullptr);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		dup2(fds[1], 1);
		dup2(err_fd, 2);
		close(fds[0]);
		close(fds[1]);
		close(err_fd);
		execv(argv[0], argv);
		_exit(127);
	}
	close(fds[1]);
	close(err_fd);
	ASSERT_GT(tracer.pid, 0);

	std::string first;
	auto deadline = std::chrono::steady_clock::now() + 60s;
	while (first.find('\n') == std::string::npos &&
	       std::chrono::steady_clock::now() < deadline) {
		struct pollfd p = {fds[0], POLLIN, 0};
		if (poll(&p, 1, 1000) <= 0)
			continue;
		char buf[256];
		ssize_t n = read(fds[0], buf, sizeof(buf));
		if (n <= 0)
			break;
		first.append(buf, (size_t)n);
	}
	close(fds[0]);
	process_result r = wait_for(tracer, 60s);
	ASSERT_NE(first.find('\n'), std::string::npos) << "no line came through the pipe\n"
	                                               << r.err;
	switch_line l;
	std::string line = first.substr(0, first.find('\n'));
	EXPECT_TRUE(parse_switch_line(line, &l)) << line;
	ASSERT_FALSE(r.timed_out);
	EXPECT_FALSE(r.exited) << "status " << r.exit_status;
	EXPECT_EQ(r.term_signal, SIGPIPE);
}

} // namespace
