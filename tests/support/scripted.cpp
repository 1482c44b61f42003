#include "scripted.h"

#include <unistd.h>

scripted_run run_scripted(const std::string &binary, const std::string &script,
                          const std::vector<std::string> &args)
{
	std::string log = temp_path("fake_libbpf.log");
	std::string out = temp_path("stdout");
	spawn_options opts;
	opts.argv = {binary};
	opts.argv.insert(opts.argv.end(), args.begin(), args.end());
	opts.env = {"FAKE_LIBBPF=" + script, "FAKE_LIBBPF_LOG=" + log};
	opts.stdout_path = out;
	scripted_run r;
	r.result = run(opts, std::chrono::seconds(30));
	r.calls = split_lines(read_file(log));
	r.stdout_text = r.result.out;
	unlink(log.c_str());
	unlink(out.c_str());
	return r;
}

size_t poll_count(const scripted_run &r)
{
	size_t n = 0;
	for (const auto &c : r.calls)
		n += c.rfind("poll ", 0) == 0;
	return n;
}

void PrintTo(const exit_case &c, std::ostream *os)
{
	*os << c.name;
}

std::string exit_case_name(const testing::TestParamInfo<exit_case> &info)
{
	return info.param.name;
}

void expect_exit(const std::string &binary, const exit_case &c)
{
	scripted_run r = run_scripted(binary, c.script);
	ASSERT_TRUE(r.result.exited)
	    << (r.result.timed_out ? "the loop did not end" : "signal ") << r.result.term_signal;
	EXPECT_EQ(r.result.exit_status, c.status);
	EXPECT_EQ(r.result.err, c.stderr_text);
	EXPECT_EQ(r.stdout_text, c.stdout_text);
	EXPECT_EQ(poll_count(r), c.polls);
	size_t destroys = 0;
	for (const auto &call : r.calls)
		destroys += call == "destroy";
	EXPECT_EQ(destroys, 1u);
}

std::vector<exit_case> shared_exit_cases(int sig_int_install)
{
	return {
	    {"OpenFails", "open=-22", 1, "Failed to open BPF skeleton\n", "", 0},
	    {"LoadFails", "load=-1", 1, "Failed to open BPF skeleton\n", "", 0},
	    {"AttachFails", "attach=-2", 2, "Failed to attach BPF skeleton\n", "", 0},
	    {"AttachFailsLowBits", "attach=-300", 44, "Failed to attach BPF skeleton\n", "", 0},
	    {"SigintHandlerFails", "sigfail=" + std::to_string(sig_int_install), 1,
	     "can't set signal handler: Invalid argument\n", "", 0},
	    {"PerfBufferFails", "pbnew=12", 1, "Failed to create perf buffer\n", "", 0},
	    {"InterruptedWait", "polls=0*5,-4", 0, "", "", 6},
	    {"InterruptedFirstWait", "polls=-4", 0, "", "", 1},
	    {"PollError", "polls=0*3,-1", 1, "", "Error polling perf buffer: -1\n", 4},
	    {"PollErrorLowBits", "polls=-300", 44, "", "Error polling perf buffer: -300\n", 1},
	};
}
