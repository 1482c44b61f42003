// SPDX-License-Identifier: BSD-2-Clause
// The compiled yieldwatch object and its skeleton. Opening needs no kernel;
// loading (root) relocates the two context reads, either to this kernel's
// layout or to one that the test writes as a BTF file, so that one kernel
// shows what a kernel of another layout would get.
#include "yieldwatch.skel.h"

#include "kernel.h"
#include "libbpf_log.h"
#include "process.h"

#include <gtest/gtest.h>

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <unistd.h>

namespace
{

class YieldwatchObject : public testing::Test
{
      protected:
	void SetUp() override
	{
		libbpf_log.clear();
		libbpf_set_print(capture_libbpf);
	}
};

// Offset and width of each load whose base is the program's context, followed
// through register copies (the context pointer is saved across helper calls).
using load = std::pair<int, int>;
std::multiset<load> context_loads(const bpf_insn *insns, size_t count)
{
	static const int width[] = {4, 2, 1, 8}; // BPF_W, BPF_H, BPF_B, BPF_DW
	std::multiset<load> loads;
	bool is_ctx[11] = {false, true};
	for (size_t i = 0; i < count; i++) {
		const bpf_insn &in = insns[i];
		unsigned cls = BPF_CLASS(in.code);
		if (cls == BPF_LDX && BPF_MODE(in.code) == BPF_MEM && is_ctx[in.src_reg])
			loads.insert({in.off, width[BPF_SIZE(in.code) >> 3]});
		if (in.code == (BPF_JMP | BPF_CALL)) {
			for (int r = 0; r <= 5; r++)
				is_ctx[r] = false;
		} else if (in.code == (BPF_ALU64 | BPF_MOV | BPF_X)) {
			is_ctx[in.dst_reg] = is_ctx[in.src_reg];
		} else if (cls == BPF_ALU || cls == BPF_ALU64 || cls == BPF_LD || cls == BPF_LDX) {
			is_ctx[in.dst_reg] = false;
		}
	}
	return loads;
}

std::vector<bpf_insn> xlated_insns(int prog_fd)
{
	bpf_prog_info info = {};
	__u32 len = sizeof(info);
	if (bpf_obj_get_info_by_fd(prog_fd, &info, &len))
		return {};
	std::vector<bpf_insn> insns(info.xlated_prog_len / sizeof(bpf_insn));
	info = {};
	info.xlated_prog_len = (__u32)(insns.size() * sizeof(bpf_insn));
	info.xlated_prog_insns = reinterpret_cast<__u64>(insns.data());
	len = sizeof(info);
	if (bpf_obj_get_info_by_fd(prog_fd, &info, &len))
		return {};
	return insns;
}

// A kernel's trace_event_raw_sched_switch as a list of members.
enum member_type { t_entry, t_comm, t_pid, t_int, t_long, t_tail };
struct member {
	const char *name;
	member_type type;
	unsigned offset;
};

// Writes a BTF file that holds the record type with these members, as a
// kernel's BTF would: libbpf reads only what CO-RE needs from such a file
// (the type by name, its members by name, their offsets and sizes), and no
// other kernel BTF is consulted once it is given.
std::string write_kernel_btf(const std::vector<member> &members, unsigned size)
{
	btf *b = btf__new_empty();
	int t_int_id = btf__add_int(b, "int", 4, BTF_INT_SIGNED);
	int types[6];
	types[t_int] = t_int_id;
	types[t_pid] = btf__add_typedef(b, "pid_t", t_int_id);
	types[t_long] = btf__add_int(b, "long", 8, BTF_INT_SIGNED);
	int t_char = btf__add_int(b, "char", 1, BTF_INT_SIGNED);
	types[t_comm] = btf__add_array(b, t_int_id, t_char, 16);
	types[t_tail] = btf__add_array(b, t_int_id, t_char, 0);
	int t_ushort = btf__add_int(b, "unsigned short", 2, 0);
	int t_uchar = btf__add_int(b, "unsigned char", 1, 0);
	types[t_entry] = btf__add_struct(b, "trace_entry", 8);
	btf__add_field(b, "type", t_ushort, 0, 0);
	btf__add_field(b, "flags", t_uchar, 16, 0);
	btf__add_field(b, "preempt_count", t_uchar, 24, 0);
	btf__add_field(b, "pid", t_int_id, 32, 0);
	if (size) {
		btf__add_struct(b, "trace_event_raw_sched_switch", size);
		for (const auto &m : members)
			btf__add_field(b, m.name, types[m.type], m.offset * 8, 0);
	}
	__u32 raw_size = 0;
	const void *raw = btf__raw_data(b, &raw_size);
	std::string path = temp_path("kernel.btf");
	std::ofstream(path, std::ios::binary).write(static_cast<const char *>(raw), raw_size);
	btf__free(b);
	return path;
}

// This kernel's offset of a member of the record type, or -1.
int vmlinux_offset(const char *name)
{
	btf *vmlinux = btf__load_vmlinux_btf();
	if (!vmlinux)
		return -1;
	int found = -1;
	int id = btf__find_by_name_kind(vmlinux, "trace_event_raw_sched_switch", BTF_KIND_STRUCT);
	if (id > 0) {
		const btf_type *t = btf__type_by_id(vmlinux, id);
		const btf_member *m = btf_members(t);
		for (unsigned i = 0; i < btf_vlen(t); i++, m++)
			if (strcmp(btf__name_by_offset(vmlinux, m->name_off), name) == 0)
				found = (int)(btf_member_bit_offset(t, i) / 8);
	}
	btf__free(vmlinux);
	return found;
}

} // namespace

TEST_F(YieldwatchObject, SkeletonOpensWithoutAKernelAndNamesEverything)
{
	yieldwatch_bpf *skel = yieldwatch_bpf__open();
	ASSERT_NE(skel, nullptr) << strerror(errno) << libbpf_log;
	EXPECT_STREQ(bpf_object__name(skel->obj), "yieldwatch_bpf");

	bpf_object_skeleton *s = skel->skeleton;
	ASSERT_EQ(s->map_cnt, 2);
	EXPECT_STREQ(s->maps[0].name, "perf");
	EXPECT_STREQ(s->maps[1].name, "pid_map");
	ASSERT_EQ(s->prog_cnt, 1);
	EXPECT_STREQ(s->progs[0].name, "trace_sched_switch");

	// Only the two maps: no global data sections crept in.
	std::vector<std::string> maps;
	bpf_map *map;
	bpf_object__for_each_map (map, skel->obj)
		maps.push_back(bpf_map__name(map));
	EXPECT_EQ(maps, (std::vector<std::string>{"perf", "pid_map"}));

	EXPECT_EQ(bpf_map__type(skel->maps.perf), BPF_MAP_TYPE_PERF_EVENT_ARRAY);
	EXPECT_EQ(bpf_map__key_size(skel->maps.perf), 4u);
	EXPECT_EQ(bpf_map__value_size(skel->maps.perf), 4u);
	EXPECT_EQ(bpf_map__type(skel->maps.pid_map), BPF_MAP_TYPE_ARRAY);
	EXPECT_EQ(bpf_map__max_entries(skel->maps.pid_map), 8192u);
	EXPECT_EQ(bpf_map__key_size(skel->maps.pid_map), 4u);
	EXPECT_EQ(bpf_map__value_size(skel->maps.pid_map), 40u);

	bpf_program *prog = skel->progs.trace_sched_switch;
	EXPECT_STREQ(bpf_program__section_name(prog), "tracepoint/sched/sched_switch");
	EXPECT_EQ(bpf_program__type(prog), BPF_PROG_TYPE_TRACEPOINT);
	EXPECT_EQ(skel->links.trace_sched_switch, nullptr);
	yieldwatch_bpf__destroy(skel);
}

TEST_F(YieldwatchObject, ReadsBothIdsFromTheContextAtTheBuildLayout)
{
	bpf_object *obj = bpf_object__open_file(YIELDWATCH_BPF_OBJECT, nullptr);
	ASSERT_NE(obj, nullptr) << libbpf_log;
	bpf_program *prog = bpf_object__find_program_by_name(obj, "trace_sched_switch");
	ASSERT_NE(prog, nullptr);
	// Direct loads, at kernel_types.h's offsets until the load relocates them.
	EXPECT_EQ(context_loads(bpf_program__insns(prog), bpf_program__insn_cnt(prog)),
	          (std::multiset<load>{{24, 4}, {56, 4}}));
	bpf_object__close(obj);
}

TEST_F(YieldwatchObject, LoadCreatesBothMapsWithPidMapAllZero)
{
	if (!running_as_root())
		GTEST_SKIP() << "loading BPF programs needs root";
	yieldwatch_bpf *skel = yieldwatch_bpf__open_and_load();
	ASSERT_NE(skel, nullptr) << libbpf_log;
	int fd = bpf_map__fd(skel->maps.pid_map);
	ASSERT_GE(fd, 0);
	bpf_map_info info = {};
	__u32 len = sizeof(info);
	ASSERT_EQ(bpf_obj_get_info_by_fd(fd, &info, &len), 0);
	EXPECT_STREQ(info.name, "pid_map");
	EXPECT_EQ(info.type, BPF_MAP_TYPE_ARRAY);
	EXPECT_EQ(info.max_entries, 8192u);
	EXPECT_EQ(info.value_size, 40u);
	for (int key : {0, 4095, 8191}) {
		unsigned char value[40];
		memset(value, 0xff, sizeof(value));
		ASSERT_EQ(bpf_map_lookup_elem(fd, &key, value), 0) << key;
		EXPECT_EQ(std::count(value, value + 40, 0), 40) << key;
	}
	EXPECT_GE(bpf_map__fd(skel->maps.perf), 0);
	EXPECT_EQ(bpf_map__max_entries(skel->maps.perf), (unsigned)libbpf_num_possible_cpus());
	yieldwatch_bpf__destroy(skel);
}

struct layout_case {
	const char *name;
	bool written;                // false: this kernel's own BTF, nothing written
	std::vector<member> members; // of the written record type
	unsigned size;               // its size; 0: the file has no such type at all
	bool loads;
	int prev_pid_at, next_pid_at; // where the loads must land, for a written layout
};

void PrintTo(const layout_case &c, std::ostream *os)
{
	*os << c.name;
}

class YieldwatchRelocation : public YieldwatchObject,
                             public testing::WithParamInterface<layout_case>
{
};

TEST_P(YieldwatchRelocation, ContextReadsFollowTheKernelLayout)
{
	if (!running_as_root())
		GTEST_SKIP() << "loading BPF programs needs root";
	const layout_case &c = GetParam();
	std::string btf_path;
	LIBBPF_OPTS(bpf_object_open_opts, opts);
	int prev_at = c.prev_pid_at, next_at = c.next_pid_at;
	if (!c.written) {
		prev_at = vmlinux_offset("prev_pid");
		next_at = vmlinux_offset("next_pid");
		ASSERT_GT(prev_at, 0) << "no kernel BTF to compare with";
	} else {
		btf_path = write_kernel_btf(c.members, c.size);
		opts.btf_custom_path = btf_path.c_str();
	}
	bpf_object *obj = bpf_object__open_file(YIELDWATCH_BPF_OBJECT, &opts);
	ASSERT_NE(obj, nullptr) << libbpf_log;
	int err = bpf_object__load(obj);
	if (!btf_path.empty())
		unlink(btf_path.c_str());
	if (!c.loads) {
		EXPECT_LT(err, 0);
		// Refused for the relocation, not for anything else in the file.
		EXPECT_NE(libbpf_log.find("CO-RE"), std::string::npos) << libbpf_log;
		bpf_object__close(obj);
		return;
	}
	ASSERT_EQ(err, 0) << libbpf_log;
	bpf_program *prog = bpf_object__find_program_by_name(obj, "trace_sched_switch");
	// What the kernel runs, as it reports it back.
	std::vector<bpf_insn> insns = xlated_insns(bpf_program__fd(prog));
	ASSERT_FALSE(insns.empty()) << strerror(errno);
	EXPECT_EQ(context_loads(insns.data(), insns.size()),
	          (std::multiset<load>{{prev_at, 4}, {next_at, 4}}));
	bpf_object__close(obj);
}

// A layout unlike the build's: next_pid first, prev_pid last, other members
// moved about; the same names and types.
static const std::vector<member> reordered = {
    {"ent", t_entry, 0},       {"next_pid", t_pid, 8},     {"next_prio", t_int, 12},
    {"next_comm", t_comm, 16}, {"prev_state", t_long, 32}, {"prev_comm", t_comm, 40},
    {"prev_prio", t_int, 56},  {"prev_pid", t_pid, 60},    {"__data", t_tail, 64},
};
static const std::vector<member> without_next_pid = {
    {"ent", t_entry, 0},      {"prev_comm", t_comm, 8},   {"prev_pid", t_pid, 24},
    {"prev_prio", t_int, 28}, {"prev_state", t_long, 32}, {"next_comm", t_comm, 40},
    {"next_prio", t_int, 60}, {"__data", t_tail, 64},
};

INSTANTIATE_TEST_SUITE_P(
    Layouts, YieldwatchRelocation,
    testing::Values(layout_case{"ThisKernel", false, {}, 0, true, 0, 0},
                    layout_case{"Reordered", true, reordered, 64, true, 60, 8},
                    layout_case{"WithoutNextPid", true, without_next_pid, 64, false, 0, 0},
                    layout_case{"WithoutTheType", true, {}, 0, false, 0, 0}),
    [](const testing::TestParamInfo<layout_case> &info) { return std::string(info.param.name); });
