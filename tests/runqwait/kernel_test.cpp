// runqwait on the running kernel, as a process.
#include "kernel.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

TEST(RunqwaitKernel, ReportsTheKernel)
{
	printf("kernel %s, kprobes %s\n", kernel_release().c_str(),
	       kernel_has_kprobes() ? "available" : "absent");
}

TEST(RunqwaitKernel, LoadsThenFailsToAttachWithoutKprobes)
{
	if (!running_as_root())
		GTEST_SKIP() << "loading BPF programs needs root";
	if (kernel_has_kprobes())
		GTEST_SKIP() << "this kernel has kprobes: the attach succeeds";
	process_result r = run(command({tracer_path("runqwait")}), std::chrono::seconds(30));
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 2) << "ENOENT: no kprobe PMU\n" << r.err;
	EXPECT_EQ(r.out, "");
	// libbpf's own account comes first, through the log callback...
	EXPECT_NE(r.err.find("libbpf: map 'pid_map': created successfully"), std::string::npos)
		<< r.err;
	EXPECT_NE(r.err.find("libbpf: prog 'kprobe_enqueue_task_fair': failed to create kprobe"),
		  std::string::npos)
		<< r.err;
	// ...then the program's message, last.
	const std::string msg = "Failed to attach BPF skeleton\n";
	ASSERT_GE(r.err.size(), msg.size());
	EXPECT_EQ(r.err.substr(r.err.size() - msg.size()), msg);
}

TEST(RunqwaitKernel, WithoutPrivilegesTheOpenFails)
{
	if (!running_as_root())
		GTEST_SKIP() << "dropping privileges needs root to start from";
	std::string copy = world_executable_copy(tracer_path("runqwait"));
	spawn_options unprivileged = command({copy});
	unprivileged.drop_privileges = true;
	process_result r = run(unprivileged, std::chrono::seconds(30));
	unlink(copy.c_str());
	ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
	EXPECT_EQ(r.exit_status, 1) << r.err;
	const std::string msg = "Failed to open BPF skeleton\n";
	ASSERT_GE(r.err.size(), msg.size()) << r.err;
	EXPECT_EQ(r.err.substr(r.err.size() - msg.size()), msg);
	EXPECT_EQ(r.out, "");
}
