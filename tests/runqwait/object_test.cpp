// SPDX-License-Identifier: BSD-2-Clause
// runqwait's compiled object, opened without a kernel: its maps, programs and
// licence, and the instructions that guard a slot shared by the threads of a
// process on several CPUs.
#include "object_file.h"

#include <gtest/gtest.h>

#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <optional>
#include <string>
#include <vector>

namespace
{

const std::string object_path = RUNQWAIT_BPF_OBJECT;

// What a register holds, as far as one pass down the code can tell. The
// programs are straight lines with early exits, so no merge is needed.
enum class held { unknown, constant, frame, slot, clock, claimed, ctx, map };
// The value has a meaning for constant, frame and slot alone; trace() sets it to 0 for the other
// kinds, so a test may compare kind and value together.
struct reg {
	held kind = held::unknown;
	long long value = 0; // a constant, or the offset from the frame or slot start
};

// GoogleTest finds this through the argument's namespace and uses it to print a failed comparison
// by name.
void PrintTo(held h, std::ostream *os)
{
	// Indexed by the enumerator's number, so the order must follow that of held, and a new kind
	// needs its name here too.
	static const char *names[] = {"unknown", "constant", "frame", "slot",
	                              "clock",   "claimed",  "ctx",   "map"};
	*os << names[(int)h];
}

// One instruction with the registers as they stand before it runs.
struct step {
	// An index into the instruction array, not a count of steps: a wide load fills two places but
	// makes one step, so the step after a wide load at 4 has at 6.
	size_t at;
	bpf_insn insn;
	reg regs[MAX_BPF_REG];
	bool is_call(int helper) const
	{
		return insn.code == (BPF_JMP | BPF_CALL) && insn.imm == helper;
	}
	bool is_exchange() const
	{
		return insn.code == (BPF_STX | BPF_ATOMIC | BPF_DW) && insn.imm == BPF_XCHG;
	}
	// Where a store (plain or atomic) lands, relative to its base register.
	bool stores_through(held base) const
	{
		// Atomic operations are of class BPF_STX, so an exchange counts as a store here. Loads
		// don't.
		int cls = BPF_CLASS(insn.code);
		return (cls == BPF_ST || cls == BPF_STX) && regs[insn.dst_reg].kind == base;
	}
	// Offsets in the frame are negative. If a register was copied from r10 and had -48 added, a
	// store through it with off 8 lands at -40.
	long long store_offset() const
	{
		return regs[insn.dst_reg].value + insn.off;
	}
};

// Walks the instructions in index order, saving the registers before each one and then applying
// its effect. The contents of the stack aren't followed, so a value stored there and loaded back
// comes out as unknown. Jumps and plain stores change no register.
std::vector<step> trace(const std::vector<bpf_insn> &insns)
{
	std::vector<step> steps;
	reg r[MAX_BPF_REG];
	// By the BPF calling convention a program starts with its context in r1 and its frame pointer
	// in r10. The other registers start as unknown.
	r[BPF_REG_1] = {held::ctx, 0};
	r[BPF_REG_10] = {held::frame, 0};
	for (size_t i = 0; i < insns.size(); i++) {
		const bpf_insn &in = insns[i];
		step s{i, in, {}};
		// Copied before the effect is applied: a call's step still shows its arguments, which the
		// call itself wipes below.
		std::copy(std::begin(r), std::end(r), s.regs);
		steps.push_back(s);
		int cls = BPF_CLASS(in.code);
		reg &dst = r[in.dst_reg];
		if (in.code == (BPF_ALU64 | BPF_MOV | BPF_K)) {
			dst = {held::constant, in.imm};
		} else if (in.code == (BPF_ALU | BPF_MOV | BPF_K)) {
			// A 32-bit move clears the upper half, while the 64-bit one above sign-extends. An
			// immediate of -1 therefore gives 4294967295 here and -1 there; the check of
			// BPF_F_CURRENT_CPU depends on this difference.
			dst = {held::constant, (long long)(__u32)in.imm};
		} else if (in.code == (BPF_ALU64 | BPF_MOV | BPF_X)) {
			dst = r[in.src_reg];
		} else if (in.code == (BPF_ALU64 | BPF_ADD | BPF_K)) {
			// Only a number or an address with a known start can be moved by a constant. Adding to
			// a clock or a claimed stamp gives neither of them, so the result is unknown.
			if (dst.kind == held::constant || dst.kind == held::frame ||
			    dst.kind == held::slot)
				dst.value += in.imm;
			else
				dst = {};
		} else if (cls == BPF_ALU || cls == BPF_ALU64 || cls == BPF_LDX) {
			// Catches the arithmetic and loads that no branch above has taken, so it must stay
			// after them. A difference between the clock and a claimed stamp ends up here as
			// unknown.
			dst = {};
		} else if (in.code == (BPF_LD | BPF_IMM | BPF_DW) && i + 1 < insns.size()) {
			// A map reference is a load of 0 until the loader patches it.
			long long value =
			    (long long)((__u64)(__u32)insns[i + 1].imm << 32 | (__u32)in.imm);
			dst = value == 0 ? reg{held::map, 0} : reg{held::constant, value};
			// The second half of a wide load carries only the upper 32 bits and must not be traced
			// as an instruction.
			i++;
		} else if (cls == BPF_STX && BPF_MODE(in.code) == BPF_ATOMIC) {
			// An exchange leaves the old memory value in its source register, and this is how a
			// stamp becomes claimed. Compare-and-exchange returns the old value in r0 instead.
			// Both codes include the BPF_FETCH bit, so they have to be tested before it.
			if (in.imm == BPF_XCHG)
				r[in.src_reg] = {held::claimed, 0};
			else if (in.imm == BPF_CMPXCHG)
				r[BPF_REG_0] = {};
			else if (in.imm & BPF_FETCH)
				r[in.src_reg] = {};
		} else if (in.code == (BPF_JMP | BPF_CALL)) {
			// A helper call destroys r1 to r5. The kinds in r6 to r9 survive it, as does the frame
			// pointer.
			for (int n = BPF_REG_1; n <= BPF_REG_5; n++)
				r[n] = {};
			// The lookup's result counts as the slot from here on, also past the null check, since
			// branches aren't modelled.
			r[BPF_REG_0] = in.imm == BPF_FUNC_map_lookup_elem ? reg{held::slot, 0}
			               : in.imm == BPF_FUNC_ktime_get_ns  ? reg{held::clock, 0}
			                                                  : reg{};
		}
	}
	return steps;
}

std::vector<step> program(const char *name)
{
	return trace(program_insns(object_path, name));
}

std::vector<step> slot_writes(const std::vector<step> &steps)
{
	std::vector<step> writes;
	for (const auto &s : steps)
		if (s.stores_through(held::slot))
			writes.push_back(s);
	return writes;
}

// Empty if the helper isn't called, which the caller has to assert. A second call fails the test
// but doesn't stop it, and the later call is returned.
std::optional<step> only_call(const std::vector<step> &steps, int helper)
{
	std::optional<step> found;
	for (const auto &s : steps) {
		if (!s.is_call(helper))
			continue;
		EXPECT_FALSE(found) << "helper " << helper << " called twice";
		found = s;
	}
	return found;
}

// The last 8-byte store to this stack offset before instruction `before`.
std::optional<step> last_frame_store(const std::vector<step> &steps, size_t before,
                                     long long offset)
{
	// Each match replaces the one before, so what remains is the value in place when `before`
	// runs. A narrower store at the same offset is passed over.
	std::optional<step> found;
	for (const auto &s : steps)
		if (s.at < before && s.stores_through(held::frame) && s.store_offset() == offset &&
		    access_bytes(s.insn) == 8)
			found = s;
	return found;
}

const char *enqueue = "kprobe_enqueue_task_fair";
const char *dequeue = "kprobe_dequeue_task_fair";

} // namespace

TEST(RunqwaitObject, MapsProgramsAndLicenceAsDefined)
{
	// The previous printer is put back right after the open, so only that call is silenced.
	libbpf_print_fn_t before = libbpf_set_print(quiet_libbpf);
	bpf_object *obj = bpf_object__open_file(object_path.c_str(), nullptr);
	libbpf_set_print(before);
	ASSERT_NE(obj, nullptr) << strerror(errno);

	const struct {
		const char *name;
		bpf_map_type type;
		unsigned key, value, max_entries;
	} maps[] = {{"pid_map", BPF_MAP_TYPE_ARRAY, 4, 48, 8192},
	            // No max_entries: libbpf makes one entry per possible CPU at load.
	            {"perf", BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4, 0}};
	std::vector<std::string> names;
	bpf_map *map;
	bpf_object__for_each_map (map, obj)
		names.push_back(bpf_map__name(map));
	// libbpf turns global variables into maps of their own, which would show up as extra names
	// here.
	EXPECT_EQ(names, (std::vector<std::string>{"pid_map", "perf"})) << "and no data sections";
	for (const auto &m : maps) {
		map = bpf_object__find_map_by_name(obj, m.name);
		ASSERT_NE(map, nullptr) << m.name;
		EXPECT_EQ(bpf_map__type(map), m.type) << m.name;
		EXPECT_EQ(bpf_map__key_size(map), m.key) << m.name;
		EXPECT_EQ(bpf_map__value_size(map), m.value) << m.name;
		EXPECT_EQ(bpf_map__max_entries(map), m.max_entries) << m.name;
	}

	const struct {
		const char *name, *section;
	} progs[] = {{enqueue, "kprobe/enqueue_task_fair"}, {dequeue, "kprobe/dequeue_task_fair"}};
	std::vector<std::string> prog_names;
	bpf_program *prog;
	bpf_object__for_each_program (prog, obj)
		prog_names.push_back(bpf_program__name(prog));
	EXPECT_EQ(prog_names, (std::vector<std::string>{enqueue, dequeue}));
	for (const auto &p : progs) {
		prog = bpf_object__find_program_by_name(obj, p.name);
		ASSERT_NE(prog, nullptr) << p.name;
		EXPECT_STREQ(bpf_program__section_name(prog), p.section);
		// libbpf derives the type from the section name's prefix while opening, so it is known
		// without a load.
		EXPECT_EQ(bpf_program__type(prog), BPF_PROG_TYPE_KPROBE) << p.name;
	}
	bpf_object__close(obj);

	// The text has 12 characters; the length of 13 takes in the terminating NUL, which a string
	// built without a length would drop.
	EXPECT_EQ(elf_section(object_path, "license"), std::string("Dual BSD/GPL", 13))
	    << "with its NUL";
}

TEST(RunqwaitObject, EachProgramWritesTheSlotOnlyByExchangingItsStamp)
{
	// The enqueue swaps the clock in; the dequeue claims the stamp by swapping
	// in 0, which empties the slot in the same step.
	const struct {
		const char *program;
		held swapped_in;
		long long value;
	} cases[] = {{enqueue, held::clock, 0}, {dequeue, held::constant, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.program);
		std::vector<step> writes = slot_writes(program(c.program));
		ASSERT_EQ(writes.size(), 1u) << "one store into the slot";
		const step &w = writes[0];
		EXPECT_TRUE(w.is_exchange()) << "insn " << w.at << " code " << (int)w.insn.code;
		EXPECT_EQ(w.store_offset(), 8) << "enter_timestamp";
		// The registers are those before the exchange, so this is the value going in. Afterwards
		// the same register holds the old stamp.
		const reg &in = w.regs[w.insn.src_reg];
		EXPECT_EQ(in.kind, c.swapped_in);
		EXPECT_EQ(in.value, c.value);
	}
}

TEST(RunqwaitObject, DequeueReadsTheClockOnlyAfterItsClaim)
{
	std::vector<step> steps = program(dequeue);
	std::vector<step> writes = slot_writes(steps);
	ASSERT_FALSE(writes.empty());
	// Must hold before the position is used: only an exchange both takes the stamp and empties the
	// slot.
	ASSERT_TRUE(writes[0].is_exchange());
	size_t claim = writes[0].at;
	std::optional<step> clock = only_call(steps, BPF_FUNC_ktime_get_ns);
	ASSERT_TRUE(clock);
	EXPECT_GT(clock->at, claim) << "a stamp made between a clock read and the claim "
	                               "would be later than the clock";
}

TEST(RunqwaitObject, DequeueSendsTheWholeRecordFromItsOwnStack)
{
	std::vector<step> steps = program(dequeue);
	std::optional<step> send = only_call(steps, BPF_FUNC_perf_event_output);
	ASSERT_TRUE(send);
	// Helper arguments are passed in r1 to r5, read here as they stand just before the call.
	const reg *args = send->regs;
	EXPECT_EQ(args[BPF_REG_1].kind, held::ctx);
	EXPECT_EQ(args[BPF_REG_2].kind, held::map);
	EXPECT_EQ(args[BPF_REG_3].kind, held::constant);
	EXPECT_EQ(args[BPF_REG_3].value, (long long)BPF_F_CURRENT_CPU);
	EXPECT_EQ(args[BPF_REG_5].kind, held::constant);
	EXPECT_EQ(args[BPF_REG_5].value, 48) << "the record's size";
	ASSERT_EQ(args[BPF_REG_4].kind, held::frame) << "not the slot: another CPU may rewrite it";
	long long record = args[BPF_REG_4].value;
	// The frame ends at offset 0 and grows downwards, so a record of 48 bytes may start at -48 at
	// the highest.
	EXPECT_LE(record + 48, 0) << "the record lies within the frame";

	// Filled on the stack from the claim and the clock: pid at 0, enter_timestamp
	// at 8, time at 16, run_timestamp at 24, comm at 32.
	std::optional<step> pid = last_frame_store(steps, send->at, record);
	std::optional<step> enter = last_frame_store(steps, send->at, record + 8);
	std::optional<step> time = last_frame_store(steps, send->at, record + 16);
	std::optional<step> run = last_frame_store(steps, send->at, record + 24);
	ASSERT_TRUE(pid && enter && time && run);
	// Tells something only for a store from a register. A BPF_ST store carries an immediate and
	// has no source register, hence the class checks for pid and time below.
	auto source = [](const step &s) { return s.regs[s.insn.src_reg].kind; };
	EXPECT_EQ(source(*enter), held::claimed) << "the stamp that the claim took";
	EXPECT_EQ(source(*run), held::clock);
	EXPECT_NE(BPF_CLASS(pid->insn.code), BPF_ST) << "pid is not a constant";
	EXPECT_NE(BPF_CLASS(time->insn.code), BPF_ST) << "time is not a constant";
	EXPECT_EQ(source(*pid), held::unknown);
	// A subtraction leaves unknown in trace(), so this rules out the bare clock or stamp but
	// doesn't prove the difference.
	EXPECT_EQ(source(*time), held::unknown);
	std::optional<step> comm = only_call(steps, BPF_FUNC_get_current_comm);
	ASSERT_TRUE(comm);
	EXPECT_LT(comm->at, send->at);
	EXPECT_EQ(comm->regs[BPF_REG_1].kind, held::frame);
	// The helper writes 16 bytes from record + 32, which fills the record exactly to its end at
	// 48.
	EXPECT_EQ(comm->regs[BPF_REG_1].value, record + 32);
	EXPECT_EQ(comm->regs[BPF_REG_2].kind, held::constant);
	EXPECT_EQ(comm->regs[BPF_REG_2].value, 16);
}
