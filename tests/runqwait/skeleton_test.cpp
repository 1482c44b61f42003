// SPDX-License-Identifier: BSD-2-Clause
// The generated skeleton of the runqwait object, opened for real (no kernel
// is needed to open), with its allocations failed one by one at link time.
#include "runqwait.skel.h"

#include "process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

// calloc calls of this binary (the skeleton's among them) are counted while
// armed; the one numbered fail_at fails.
static int calloc_calls;
// Counted from 1. With 3, the first two armed calls succeed and the third returns null.
static int fail_at;
static bool armed;

// The linker's wrap option sends calls of calloc to the __wrap_ name and binds the __real_ name to
// the library's function. C linkage keeps both names as the linker expects them.
extern "C" void *__real_calloc(size_t n, size_t size);
extern "C" void *__wrap_calloc(size_t n, size_t size)
{
	// The count moves only while armed. errno isn't set on the forced failure, so an ENOMEM seen
	// by a test comes from the code that handled the null.
	if (armed && ++calloc_calls == fail_at)
		return nullptr;
	return __real_calloc(n, size);
}

// Lets a test rename a map entry just before libbpf looks the names up.
static const char *rename_map_to;
extern "C" int __real_bpf_object__open_skeleton(struct bpf_object_skeleton *s,
                                                const struct bpf_object_open_opts *opts);
extern "C" int __wrap_bpf_object__open_skeleton(struct bpf_object_skeleton *s,
                                                const struct bpf_object_open_opts *opts)
{
	// Entry 1 is perf, as the descriptor test checks. The table must already be filled when this
	// runs.
	if (rename_map_to)
		s->maps[1].name = rename_map_to;
	return __real_bpf_object__open_skeleton(s, opts);
}

static int quiet(enum libbpf_print_level, const char *, va_list)
{
	return 0;
}

class Skeleton : public testing::Test
{
      protected:
	void SetUp() override
	{
		libbpf_set_print(quiet);
	}
	void TearDown() override
	{
		// Runs even when a fatal assertion ends a test early, so a hook left on can't reach the
		// next test.
		armed = false;
		rename_map_to = nullptr;
	}
};

TEST_F(Skeleton, DescriptorListsTheObjectInItsOwnOrder)
{
	// Described but never opened: obj stays null, and the destroy at the end has to cope with
	// that.
	auto *rec = static_cast<runqwait_bpf *>(calloc(1, sizeof(runqwait_bpf)));
	ASSERT_EQ(runqwait_bpf__create_skeleton(rec), 0);
	bpf_object_skeleton *s = rec->skeleton;
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->sz, sizeof(bpf_object_skeleton));
	EXPECT_STREQ(s->name, "runqwait_bpf");
	// The descriptor holds addresses inside the record, and through them libbpf fills in the
	// handles when it opens the object.
	EXPECT_EQ(s->obj, &rec->obj);

	ASSERT_EQ(s->map_cnt, 2);
	EXPECT_EQ(s->map_skel_sz, (int)sizeof(bpf_map_skeleton));
	EXPECT_STREQ(s->maps[0].name, "pid_map");
	EXPECT_EQ(s->maps[0].map, &rec->maps.pid_map);
	EXPECT_STREQ(s->maps[1].name, "perf");
	EXPECT_EQ(s->maps[1].map, &rec->maps.perf);
	EXPECT_EQ(s->maps[0].mmaped, nullptr);
	EXPECT_EQ(s->maps[1].mmaped, nullptr);

	ASSERT_EQ(s->prog_cnt, 2);
	EXPECT_EQ(s->prog_skel_sz, (int)sizeof(bpf_prog_skeleton));
	EXPECT_STREQ(s->progs[0].name, "kprobe_enqueue_task_fair");
	EXPECT_EQ(s->progs[0].prog, &rec->progs.kprobe_enqueue_task_fair);
	EXPECT_EQ(s->progs[0].link, &rec->links.kprobe_enqueue_task_fair);
	EXPECT_STREQ(s->progs[1].name, "kprobe_dequeue_task_fair");
	EXPECT_EQ(s->progs[1].prog, &rec->progs.kprobe_dequeue_task_fair);
	EXPECT_EQ(s->progs[1].link, &rec->links.kprobe_dequeue_task_fair);

	size_t sz = 0;
	// The same address, not just equal bytes: the descriptor refers to the embedded object without
	// copying it.
	EXPECT_EQ(s->data, runqwait_bpf__elf_bytes(&sz));
	EXPECT_EQ(s->data_sz, sz);
	runqwait_bpf__destroy(rec);
}

TEST_F(Skeleton, EmbedsTheCompiledObjectByteForByte)
{
	std::string file = read_file(RUNQWAIT_BPF_OBJECT);
	// An ELF64 header alone takes 64 bytes, so a file no longer than that can't be a compiled
	// object.
	ASSERT_GT(file.size(), 64u);
	size_t sz = 0, again = 0;
	const void *bytes = runqwait_bpf__elf_bytes(&sz);
	EXPECT_EQ(runqwait_bpf__elf_bytes(&again), bytes);
	EXPECT_EQ(again, sz);
	ASSERT_EQ(sz, file.size());
	EXPECT_EQ(memcmp(bytes, file.data(), sz), 0);
	// The literal is split because E is a hex digit and would otherwise be read as part of the \x
	// escape.
	EXPECT_EQ(memcmp(bytes,
	                 "\x7f"
	                 "ELF",
	                 4),
	          0);
	// One byte past the reported size: the array ends in a NUL that the size leaves out.
	EXPECT_EQ(static_cast<const char *>(bytes)[sz], '\0');
	// ELF64 structures have 8-byte fields, which need this alignment if they are read in place.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 8, 0u);
}

TEST_F(Skeleton, OpensWithoutAKernelAndFillsEveryHandle)
{
	runqwait_bpf *rec = runqwait_bpf__open();
	ASSERT_NE(rec, nullptr) << strerror(errno);
	EXPECT_NE(rec->obj, nullptr);
	EXPECT_STREQ(bpf_map__name(rec->maps.pid_map), "pid_map");
	EXPECT_STREQ(bpf_map__name(rec->maps.perf), "perf");
	EXPECT_EQ(bpf_map__max_entries(rec->maps.pid_map), 8192u);
	EXPECT_EQ(bpf_map__value_size(rec->maps.pid_map), 48u);
	EXPECT_STREQ(bpf_program__section_name(rec->progs.kprobe_enqueue_task_fair),
	             "kprobe/enqueue_task_fair");
	EXPECT_STREQ(bpf_program__section_name(rec->progs.kprobe_dequeue_task_fair),
	             "kprobe/dequeue_task_fair");
	// Links are made by attaching, so opening leaves them null.
	EXPECT_EQ(rec->links.kprobe_enqueue_task_fair, nullptr);
	runqwait_bpf__destroy(rec);
}

// Allocation 1 is the record, 2 the descriptor, 3 the map table, 4 the
// program table; leaks show under the sanitizer build.
class FailedAllocation : public Skeleton, public testing::WithParamInterface<int>
{
};

TEST_P(FailedAllocation, OpenFailsWithEnomemAndLeavesNothing)
{
	calloc_calls = 0;
	fail_at = GetParam();
	armed = true;
	// Cleared so that an ENOMEM from an earlier case can't satisfy the check below.
	errno = 0;
	runqwait_bpf *rec = runqwait_bpf__open_and_load();
	// Disarmed before the checks, so that no allocation of theirs is counted or failed.
	armed = false;
	EXPECT_EQ(rec, nullptr);
	EXPECT_EQ(errno, ENOMEM);
	// Nothing is allocated after the failure: with 2, the record succeeds, the descriptor fails
	// and the count stays at 2.
	EXPECT_EQ(calloc_calls, GetParam());
}

INSTANTIATE_TEST_SUITE_P(EachOfTheFour, FailedAllocation, testing::Values(1, 2, 3, 4));

TEST_F(Skeleton, CreateSkeletonFailureLeavesTheRecordUndescribed)
{
	auto *rec = static_cast<runqwait_bpf *>(calloc(1, sizeof(runqwait_bpf)));
	// The record was allocated before arming, so the numbers shift by one: 1 is the descriptor, 2
	// the map table and 3 the program table. One record serves all three rounds because each
	// failure leaves its skeleton null.
	for (int at = 1; at <= 3; at++) {
		calloc_calls = 0;
		fail_at = at;
		armed = true;
		EXPECT_EQ(runqwait_bpf__create_skeleton(rec), -ENOMEM) << "allocation " << at;
		armed = false;
		EXPECT_EQ(rec->skeleton, nullptr);
	}
	runqwait_bpf__destroy(rec);
}

TEST_F(Skeleton, EntryNameTheObjectLacksFailsTheOpen)
{
	rename_map_to = "no_such_map";
	errno = 0;
	runqwait_bpf *rec = runqwait_bpf__open();
	EXPECT_EQ(rec, nullptr);
	// Only the sign is checked: errno must hold a positive code, not libbpf's negative return
	// value.
	EXPECT_GT(errno, 0);
}

// A fixture whose SetUp skips or fails before the open still destroys its null skeleton in
// TearDown.
TEST_F(Skeleton, DestroyOfNullIsHarmless)
{
	runqwait_bpf__destroy(nullptr);
}

// The generator as the build runs it.
TEST(Generator, RejectsAnObjectItCannotReadNamingTheFile)
{
	std::string bogus = temp_path("bogus") + ".bpf.o";
	// The temporary stream closes at the end of this statement, so the text is in the file before
	// the generator starts.
	std::ofstream(bogus) << "not an ELF object";
	std::string out = temp_path("bogus.skel.h");
	process_result r = run(command({SKELGEN, bogus, out}), std::chrono::seconds(10));
	EXPECT_TRUE(r.exited);
	EXPECT_NE(r.exit_status, 0);
	EXPECT_NE(r.err.find("skelgen: " + bogus + ": "), std::string::npos) << r.err;
	struct stat st;
	EXPECT_NE(stat(out.c_str(), &st), 0) << "no header may be left behind";
	// Looks for a leftover under the output's name plus .tmp, besides the header itself.
	EXPECT_NE(stat((out + ".tmp").c_str(), &st), 0);
	unlink(bogus.c_str());

	// The first run fails on the content of a file that exists, this one on a path that doesn't;
	// both messages must name the file.
	r = run(command({SKELGEN, "/nonexistent/x.bpf.o", out}), std::chrono::seconds(10));
	EXPECT_NE(r.exit_status, 0);
	EXPECT_NE(r.err.find("/nonexistent/x.bpf.o"), std::string::npos) << r.err;
}
