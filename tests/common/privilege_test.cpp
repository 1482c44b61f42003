// SPDX-License-Identifier: BSD-2-Clause
// Each tracer as nobody with exactly the capabilities the README names, and
// with one of them missing, on the running kernel.
#include "kernel.h"
#include "process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <linux/capability.h>
#include <sys/wait.h>
#include <fstream>
#include <vector>

namespace
{

using namespace std::chrono_literals;

struct privilege_case {
	const char *name;
	const char *tracer;
	std::vector<int> capabilities;
	bool needs_kprobes;
	int paranoid;            // kernel.perf_event_paranoid for the run
	int status;              // 0: it runs, and a SIGINT ends it
	const char *last_stderr; // when it fails: its message, last on standard error
	const char *in_stderr;   // and what libbpf said before it
};

void PrintTo(const privilege_case &c, std::ostream *os)
{
	*os << c.name;
}

class Privileges : public testing::TestWithParam<privilege_case>
{
};

TEST_P(Privileges, ExactlyTheseCapabilitiesAsNobody)
{
	const privilege_case &c = GetParam();
	if (!running_as_root())
		GTEST_SKIP() << "setting capabilities needs root to start from";
	if (c.needs_kprobes && !kernel_has_kprobes())
		GTEST_SKIP() << "kernel " << kernel_release()
		             << " has no kprobes (the guest's kernel has them)";
	ensure_tracefs();
	// Debian's kernels default to 3, where perf_event_open needs
	// CAP_SYS_ADMIN; upstream's default is 2.
	const char *sysctl = "/proc/sys/kernel/perf_event_paranoid";
	std::string paranoid = read_file(sysctl);
	int was = paranoid.empty() ? 2 : std::stoi(paranoid);
	if (c.paranoid == 3 && was != 3)
		GTEST_SKIP() << "kernel.perf_event_paranoid is " << was
		             << " here (the guest's Debian kernel has 3)";
	if (c.paranoid == 2 && was > 2)
		std::ofstream(sysctl) << 2;
	std::string copy = world_executable_copy(tracer_path(c.tracer));
	spawn_options opts = command({copy});
	opts.capabilities = c.capabilities;
	process p = spawn(opts);
	auto ended = [&] {
		siginfo_t info = {};
		return waitid(P_PID, (id_t)p.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
		       info.si_pid == p.pid;
	};
	// A signal during start-up is absorbed: let the loop begin first.
	eventually([&] { return ended() || has_epoll_fd(p.pid); }, 30s);
	bool polling = !ended() && wait_until_polling(p.pid, 30s);
	unsigned long long effective = polling ? effective_capabilities(p.pid) : ~0ull;
	if (polling)
		kill(p.pid, SIGINT);
	process_result r = wait_for(p, 30s);
	if (c.paranoid == 2 && was > 2)
		std::ofstream(sysctl) << was;
	remove_copy(copy);
	unlink(p.stdout_path.c_str());
	ASSERT_TRUE(r.exited) << (r.timed_out ? "timed out" : "signal ") << r.term_signal << "\n"
	                      << r.err;
	EXPECT_EQ(r.exit_status, c.status) << r.err;
	if (c.status == 0) {
		EXPECT_TRUE(polling);
		EXPECT_EQ(effective, capability_mask(c.capabilities)) << "no more and no fewer";
		return;
	}
	std::string last = c.last_stderr;
	ASSERT_GE(r.err.size(), last.size()) << r.err;
	EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
	EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err;
}

const std::vector<int> bpf_perfmon = {CAP_BPF, CAP_PERFMON};
const std::vector<int> bpf_perfmon_dac = {CAP_BPF, CAP_PERFMON, CAP_DAC_READ_SEARCH};
const std::vector<int> sys_admin_dac = {CAP_SYS_ADMIN, CAP_DAC_READ_SEARCH};
const std::vector<int> only_bpf = {CAP_BPF};
const std::vector<int> only_sys_admin = {CAP_SYS_ADMIN};

INSTANTIATE_TEST_SUITE_P(
    Tracers, Privileges,
    testing::Values(
        // A tracepoint's ID comes from tracefs, which only root may search.
        privilege_case{"yieldwatch", "yieldwatch", bpf_perfmon_dac, false, 2, 0, "", ""},
        privilege_case{"yieldwatchWithoutDacReadSearch", "yieldwatch", bpf_perfmon, false, 2,
                       EACCES, "Failed to attach BPF skeleton\n", "Permission denied"},
        privilege_case{"swapscope", "swapscope", bpf_perfmon_dac, false, 2, 0, "", ""},
        privilege_case{"swapscopeWithoutDacReadSearch", "swapscope", bpf_perfmon, false, 2, EACCES,
                       "Failed to attach BPF skeleton\n", "Permission denied"},
        privilege_case{"yieldwatchAtParanoid3", "yieldwatch", sys_admin_dac, false, 3, 0, "", ""},
        // Kprobes through the perf kprobe PMU: no tracefs.
        privilege_case{"runqwait", "runqwait", bpf_perfmon, true, 2, 0, "", ""},
        privilege_case{"runqwaitWithoutPerfmon", "runqwait", only_bpf, true, 2, 1,
                       "Failed to open BPF skeleton\n", "libbpf: "},
        privilege_case{"runqwaitAtParanoid3", "runqwait", only_sys_admin, true, 3, 0, "", ""}),
    [](const testing::TestParamInfo<privilege_case> &info) { return info.param.name; });

} // namespace
