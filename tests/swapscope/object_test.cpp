// SPDX-License-Identifier: BSD-2-Clause
// swapscope's compiled object and generated skeleton, opened without a kernel:
// its maps, its program, what the program calls, where it stores and how its
// loads are relocated.
#include "swapscope.skel.h"

#include "object_file.h"
#include "process.h"

#include <gtest/gtest.h>

#include <bpf/btf.h>
#include <cerrno>
#include <cstring>
#include <linux/bpf.h>
#include <map>
#include <set>
#include <string>
#include <vector>

static const std::string object_path = SWAPSCOPE_BPF_OBJECT;

// The instructions of myprog as the compiler left them.
static std::vector<bpf_insn> program_insns()
{
	return program_insns(object_path, "myprog");
}

static std::string elf_section(const std::string &name)
{
	return elf_section(object_path, name);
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
	libbpf_set_print(quiet_libbpf);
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

namespace
{

// What a register or a stack byte holds on the way to the send, as far as the
// fall-through path of myprog shows it.
struct traced_value {
	enum kind_t { unknown, constant, frame, ctx, ctx_field, pid_tgid, tgid } kind = unknown;
	long long value = 0; // the constant, the offset from r10, or the ctx field's offset
	int bytes = 0;       // a ctx field's width
	bool operator==(const traced_value &) const = default;
};

std::string describe(const traced_value &v)
{
	switch (v.kind) {
	case traced_value::constant:
		return "constant " + std::to_string(v.value);
	case traced_value::frame:
		return "r10" + std::to_string(v.value);
	case traced_value::ctx:
		return "ctx";
	case traced_value::ctx_field:
		return std::to_string(v.bytes) + " bytes of ctx+" + std::to_string(v.value);
	case traced_value::pid_tgid:
		return "pid_tgid";
	case traced_value::tgid:
		return "pid_tgid >> 32";
	default:
		return "unknown";
	}
}

void PrintTo(const traced_value &v, std::ostream *os)
{
	*os << describe(v);
}

struct stack_byte {
	traced_value value;
	int index; // which byte of the value, little-endian
};

// The registers and the stack at the call to bpf_perf_event_output.
struct send_site {
	bool reached = false;
	traced_value regs[11];
	std::map<long long, stack_byte> stack;
};

// Runs myprog's instructions symbolically along the path that falls through
// every test, up to the send.
send_site trace_to_send(const std::vector<bpf_insn> &insns)
{
	send_site s;
	traced_value *r = s.regs;
	r[BPF_REG_1].kind = traced_value::ctx;
	r[BPF_REG_10].kind = traced_value::frame;
	auto constant = [](long long v) { return traced_value{traced_value::constant, v, 0}; };
	for (size_t i = 0, steps = 0; i < insns.size() && steps < 4 * insns.size(); i++, steps++) {
		const bpf_insn &in = insns[i];
		traced_value &dst = r[in.dst_reg], src = r[in.src_reg];
		int cls = BPF_CLASS(in.code), op = BPF_OP(in.code);
		bool by_reg = BPF_SRC(in.code) == BPF_X;
		if (cls == BPF_ALU64 && op == BPF_MOV) {
			dst = by_reg ? src : constant(in.imm);
		} else if (cls == BPF_ALU && op == BPF_MOV && !by_reg) {
			dst = constant((unsigned)in.imm);
		} else if (cls == BPF_ALU64 && op == BPF_ADD && !by_reg &&
		           (dst.kind == traced_value::frame ||
		            dst.kind == traced_value::constant)) {
			dst.value += in.imm;
		} else if (cls == BPF_ALU64 && op == BPF_RSH && !by_reg && in.imm == 32 &&
		           dst.kind == traced_value::pid_tgid) {
			dst = traced_value{traced_value::tgid};
		} else if (cls == BPF_ALU || cls == BPF_ALU64) {
			dst = traced_value{};
		} else if (in.code == (BPF_LD | BPF_DW | BPF_IMM)) {
			dst = traced_value{}; // a map's address, bound at load
			i++;
		} else if (cls == BPF_LDX && src.kind == traced_value::ctx) {
			dst = traced_value{traced_value::ctx_field, in.off, access_bytes(in)};
		} else if (cls == BPF_LDX && src.kind == traced_value::frame) {
			// A whole value read back from where it was stored, else unknown.
			long long at = src.value + in.off;
			auto first = s.stack.find(at);
			traced_value got;
			if (first != s.stack.end() && first->second.index == 0) {
				got = first->second.value;
				for (int b = 1; b < access_bytes(in); b++) {
					auto it = s.stack.find(at + b);
					if (it == s.stack.end() || !(it->second.value == got) ||
					    it->second.index != b)
						got = traced_value{};
				}
			}
			dst = got;
		} else if (cls == BPF_LDX) {
			dst = traced_value{};
		} else if ((cls == BPF_STX || cls == BPF_ST) && dst.kind == traced_value::frame) {
			traced_value v = cls == BPF_STX ? src : constant(in.imm);
			for (int b = 0; b < access_bytes(in); b++)
				s.stack[dst.value + in.off + b] = stack_byte{v, b};
		} else if (in.code == (BPF_JMP | BPF_CALL)) {
			if (in.imm == BPF_FUNC_perf_event_output) {
				s.reached = true;
				return s;
			}
			r[BPF_REG_0] = in.imm == BPF_FUNC_get_current_pid_tgid
			                   ? traced_value{traced_value::pid_tgid}
			                   : traced_value{};
			for (int a = BPF_REG_1; a <= BPF_REG_5; a++)
				r[a] = traced_value{};
		} else if (in.code == (BPF_JMP | BPF_JA)) {
			i += in.off;
		} else if (in.code == (BPF_JMP | BPF_EXIT)) {
			return s;
		}
		// Conditional jumps fall through; stores through other registers go
		// to the slot and leave the stack as it is.
	}
	return s;
}

} // namespace

TEST(SwapscopeObject, SendsTheThirtyTwoBytesItBuiltOnItsOwnStack)
{
	send_site s = trace_to_send(program_insns());
	ASSERT_TRUE(s.reached) << "no path to bpf_perf_event_output";
	EXPECT_EQ(s.regs[BPF_REG_1].kind, traced_value::ctx) << describe(s.regs[BPF_REG_1]);
	EXPECT_EQ(s.regs[BPF_REG_5], (traced_value{traced_value::constant, 32}))
	    << "size: " << describe(s.regs[BPF_REG_5]);
	const traced_value &data = s.regs[BPF_REG_4];
	// Not the slot: another CPU may be filling it for another switch.
	ASSERT_EQ(data.kind, traced_value::frame) << "sent from " << describe(data);
	ASSERT_LE(data.value + 32, 0) << "the record lies within the frame";

	// Each field as the record's layout has it, loaded from the tracepoint's
	// record at its compiled offset; the padding zero.
	const struct {
		const char *field;
		int offset, bytes;
		traced_value value;
	} want[] = {
	    {"pid", 0, 4, {traced_value::tgid}},
	    {"prev_pid", 4, 4, {traced_value::ctx_field, 24, 4}},
	    {"prev_prio", 8, 4, {traced_value::ctx_field, 28, 4}},
	    {"padding", 12, 4, {traced_value::constant, 0}},
	    {"prev_state", 16, 8, {traced_value::ctx_field, 32, 8}},
	    {"next_pid", 24, 4, {traced_value::ctx_field, 56, 4}},
	    {"next_prio", 28, 4, {traced_value::ctx_field, 60, 4}},
	};
	for (const auto &w : want) {
		for (int b = 0; b < w.bytes; b++) {
			auto it = s.stack.find(data.value + w.offset + b);
			if (it == s.stack.end()) {
				ADD_FAILURE() << w.field << " byte " << b << ": never stored";
				break;
			}
			const stack_byte &got = it->second;
			bool right =
			    w.value.kind == traced_value::constant
			        ? got.value.kind == traced_value::constant &&
			              ((unsigned long long)got.value.value >> (8 * got.index) &
			               0xff) == 0
			        : got.value == w.value && got.index == b;
			if (!right) {
				ADD_FAILURE()
				    << w.field << " byte " << b << ": byte " << got.index << " of "
				    << describe(got.value) << ", not of " << describe(w.value);
				break;
			}
		}
	}
}
