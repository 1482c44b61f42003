// swapscope's compiled object and generated skeleton, opened without a kernel:
// its maps, its program, what the program calls, where it stores and how its
// loads are relocated.
#include "swapscope.skel.h"

#include "process.h"

#include <gtest/gtest.h>

#include <bpf/btf.h>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <linux/bpf.h>
#include <map>
#include <set>
#include <string>
#include <vector>

static const std::string object_path = SWAPSCOPE_BPF_OBJECT;

static int quiet(enum libbpf_print_level, const char *, va_list)
{
	return 0;
}

// The instructions of myprog as the compiler left them (open does no relocation).
static std::vector<bpf_insn> program_insns()
{
	libbpf_set_print(quiet);
	bpf_object *obj = bpf_object__open_file(object_path.c_str(), nullptr);
	EXPECT_NE(obj, nullptr) << strerror(errno);
	std::vector<bpf_insn> insns;
	if (!obj)
		return insns;
	bpf_program *prog = bpf_object__find_program_by_name(obj, "myprog");
	EXPECT_NE(prog, nullptr);
	if (prog) {
		const bpf_insn *at = bpf_program__insns(prog);
		insns.assign(at, at + bpf_program__insn_cnt(prog));
	}
	bpf_object__close(obj);
	return insns;
}

// The bytes of one section of the object file, empty when it has none.
static std::string elf_section(const std::string &name)
{
	std::string elf = read_file(object_path);
	if (elf.size() < sizeof(Elf64_Ehdr) || memcmp(elf.data(), ELFMAG, SELFMAG) != 0)
		return "";
	Elf64_Ehdr eh;
	memcpy(&eh, elf.data(), sizeof(eh));
	auto header = [&](unsigned i) {
		Elf64_Shdr sh;
		memcpy(&sh, elf.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof(sh));
		return sh;
	};
	Elf64_Shdr names = header(eh.e_shstrndx);
	for (unsigned i = 0; i < eh.e_shnum; i++) {
		Elf64_Shdr sh = header(i);
		if (name == elf.data() + names.sh_offset + sh.sh_name)
			return elf.substr(sh.sh_offset, sh.sh_size);
	}
	return "";
}

static int access_bytes(const bpf_insn &insn)
{
	switch (BPF_SIZE(insn.code)) {
	case BPF_B:
		return 1;
	case BPF_H:
		return 2;
	case BPF_W:
		return 4;
	default:
		return 8;
	}
}

TEST(SwapscopeSkeleton, DescribesTheObjectsMapsAndProgramInOrder)
{
	auto *rec = static_cast<swapscope_bpf *>(calloc(1, sizeof(swapscope_bpf)));
	ASSERT_EQ(swapscope_bpf__create_skeleton(rec), 0);
	bpf_object_skeleton *s = rec->skeleton;
	EXPECT_STREQ(s->name, "swapscope_bpf");
	ASSERT_EQ(s->map_cnt, 2);
	EXPECT_STREQ(s->maps[0].name, "sched_switch_map");
	EXPECT_EQ(s->maps[0].map, &rec->maps.sched_switch_map);
	EXPECT_STREQ(s->maps[1].name, "perf");
	EXPECT_EQ(s->maps[1].map, &rec->maps.perf);
	ASSERT_EQ(s->prog_cnt, 1);
	EXPECT_STREQ(s->progs[0].name, "myprog");
	EXPECT_EQ(s->progs[0].prog, &rec->progs.myprog);
	EXPECT_EQ(s->progs[0].link, &rec->links.myprog);
	size_t sz = 0;
	EXPECT_EQ(s->data, swapscope_bpf__elf_bytes(&sz));
	EXPECT_EQ(s->data_sz, sz);
	EXPECT_EQ(sz, read_file(object_path).size());
	swapscope_bpf__destroy(rec);
}

TEST(SwapscopeSkeleton, OpensWithTheMapsAndProgramAsDefined)
{
	libbpf_set_print(quiet);
	swapscope_bpf *skel = swapscope_bpf__open();
	ASSERT_NE(skel, nullptr) << strerror(errno);
	bpf_map *slots = skel->maps.sched_switch_map, *perf = skel->maps.perf;
	EXPECT_EQ(bpf_map__type(slots), BPF_MAP_TYPE_ARRAY);
	EXPECT_EQ(bpf_map__max_entries(slots), 8192u);
	EXPECT_EQ(bpf_map__key_size(slots), 4u);
	EXPECT_EQ(bpf_map__value_size(slots), 32u);
	EXPECT_EQ(bpf_map__type(perf), BPF_MAP_TYPE_PERF_EVENT_ARRAY);
	EXPECT_EQ(bpf_map__key_size(perf), 4u);
	EXPECT_EQ(bpf_map__value_size(perf), 4u);
	EXPECT_EQ(bpf_map__max_entries(perf), 0u) << "left to libbpf: one per CPU";
	EXPECT_EQ(bpf_program__type(skel->progs.myprog), BPF_PROG_TYPE_TRACEPOINT);
	EXPECT_STREQ(bpf_program__section_name(skel->progs.myprog), "tp/sched/sched_switch");
	swapscope_bpf__destroy(skel);
}

TEST(SwapscopeObject, LicenceSection)
{
	EXPECT_EQ(elf_section("license"), std::string("Dual BSD/GPL", 13)) << "with its NUL";
}

TEST(SwapscopeObject, RecordTypeInTheObjectIsTheUserSidesLayout)
{
	btf *b = btf__parse_elf(object_path.c_str(), nullptr);
	ASSERT_NE(b, nullptr);
	int id = btf__find_by_name_kind(b, "sched_switch_data", BTF_KIND_STRUCT);
	ASSERT_GT(id, 0);
	const btf_type *t = btf__type_by_id(b, id);
	EXPECT_EQ(t->size, 32u);
	// Member, byte offset, size, named type: independent of the shared header.
	const struct {
		const char *name;
		unsigned offset, size;
		const char *type;
	} want[] = {{"pid", 0, 4, "pid_t"},       {"prev_pid", 4, 4, "pid_t"},
	            {"prev_prio", 8, 4, "int"},   {"prev_state", 16, 8, "long"},
	            {"next_pid", 24, 4, "pid_t"}, {"next_prio", 28, 4, "int"}};
	ASSERT_EQ(btf_vlen(t), std::size(want));
	const btf_member *m = btf_members(t);
	for (size_t i = 0; i < std::size(want); i++) {
		EXPECT_STREQ(btf__name_by_offset(b, m[i].name_off), want[i].name);
		EXPECT_EQ(btf_member_bit_offset(t, (unsigned)i), want[i].offset * 8)
		    << want[i].name;
		EXPECT_EQ(btf__resolve_size(b, m[i].type), (long)want[i].size) << want[i].name;
		EXPECT_STREQ(btf__name_by_offset(b, btf__type_by_id(b, m[i].type)->name_off),
		             want[i].type);
	}
	btf__free(b);
}

TEST(SwapscopeObject, CallsOnlyItsFourHelpersInOrder)
{
	std::vector<int> calls;
	for (const auto &insn : program_insns())
		if (insn.code == (BPF_JMP | BPF_CALL))
			calls.push_back(insn.imm);
	// pid, slot lookup, task test, pid again, send; no probe-read of any kind.
	std::vector<int> want = {BPF_FUNC_get_current_pid_tgid, BPF_FUNC_map_lookup_elem,
	                         BPF_FUNC_get_current_task, BPF_FUNC_get_current_pid_tgid,
	                         BPF_FUNC_perf_event_output};
	EXPECT_EQ(calls, want);
}

TEST(SwapscopeObject, StoresOutsideTheStackMissTheSlotsPadding)
{
	// ctx is read-only to a tracepoint program, so a store through any
	// register but the frame pointer goes into the slot.
	size_t slot_stores = 0;
	for (const auto &insn : program_insns()) {
		int cls = BPF_CLASS(insn.code);
		if ((cls != BPF_ST && cls != BPF_STX) || insn.dst_reg == BPF_REG_10)
			continue;
		slot_stores++;
		int from = insn.off, to = insn.off + access_bytes(insn);
		EXPECT_GE(from, 0);
		EXPECT_LE(to, 32);
		EXPECT_TRUE(to <= 12 || from >= 16) << "store at " << from << ".." << to;
	}
	EXPECT_GT(slot_stores, 0u) << "the slot keeps the last switch";
}

TEST(SwapscopeObject, FiveCtxLoadsEachCarryTheirFieldOffsetRelocation)
{
	btf *b = btf__parse_elf(object_path.c_str(), nullptr);
	ASSERT_NE(b, nullptr);
	std::string ext = elf_section(".BTF.ext");
	const char *raw = ext.data();
	size_t size = ext.size();
	// .BTF.ext: magic, version, flags, hdr_len, then offset/length pairs for
	// function, line and CO-RE records, counted from the header's end.
	__u32 hdr[10] = {};
	memcpy(hdr, raw, std::min<size_t>(sizeof(hdr), size));
	__u32 hdr_len = hdr[1];
	ASSERT_GE(hdr_len, 32u) << "no CO-RE records";
	const char *relo = raw + hdr_len + hdr[6];
	const char *relo_end = relo + hdr[7];
	__u32 rec_size;
	memcpy(&rec_size, relo, 4);
	ASSERT_GE(rec_size, sizeof(bpf_core_relo));

	std::map<std::string, bpf_core_relo> by_access;
	size_t count = 0;
	for (const char *p = relo + 4; p < relo_end;) {
		__u32 sec_name, n;
		memcpy(&sec_name, p, 4);
		memcpy(&n, p + 4, 4);
		EXPECT_STREQ(btf__name_by_offset(b, sec_name), "tp/sched/sched_switch");
		p += 8;
		for (__u32 i = 0; i < n; i++, p += rec_size) {
			bpf_core_relo r;
			memcpy(&r, p, sizeof(r));
			EXPECT_EQ(r.kind, BPF_CORE_FIELD_BYTE_OFFSET);
			EXPECT_STREQ(
			    btf__name_by_offset(b, btf__type_by_id(b, r.type_id)->name_off),
			    "trace_event_raw_sched_switch");
			by_access[btf__name_by_offset(b, r.access_str_off)] = r;
			count++;
		}
	}
	EXPECT_EQ(count, 5u);

	std::vector<bpf_insn> insns = program_insns();
	const struct {
		const char *access;
		int offset, bytes;
	} want[] = {{"0:2", 24, 4}, {"0:3", 28, 4}, {"0:4", 32, 8}, {"0:6", 56, 4}, {"0:7", 60, 4}};
	std::set<size_t> relocated;
	for (const auto &w : want) {
		auto it = by_access.find(w.access);
		ASSERT_NE(it, by_access.end()) << w.access;
		size_t at = it->second.insn_off / sizeof(bpf_insn);
		ASSERT_LT(at, insns.size());
		const bpf_insn &insn = insns[at];
		EXPECT_EQ(BPF_CLASS(insn.code), BPF_LDX) << w.access << ": a direct load";
		EXPECT_EQ(BPF_MODE(insn.code), BPF_MEM) << w.access;
		EXPECT_EQ(access_bytes(insn), w.bytes) << w.access;
		EXPECT_EQ(insn.off, w.offset) << w.access;
		relocated.insert(at);
	}
	// No other load reads ctx: every load but the relocated ones is from the stack.
	for (size_t i = 0; i < insns.size(); i++) {
		if (BPF_CLASS(insns[i].code) == BPF_LDX && !relocated.count(i)) {
			EXPECT_EQ(insns[i].src_reg, BPF_REG_10) << "insn " << i;
		}
	}
	btf__free(b);
}
