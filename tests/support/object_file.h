// SPDX-License-Identifier: BSD-2-Clause
// A compiled BPF object read as a file, without a kernel: the instructions of
// one program as the compiler left them, and the bytes of one ELF section.
// Header-only, so that only the tests that use it need libbpf.
#pragma once

#include "libbpf_log.h"
#include "process.h"

#include <gtest/gtest.h>

#include <bpf/libbpf.h>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <linux/bpf.h>
#include <string>
#include <vector>

// Open does no relocation: map references are still 64-bit loads of 0.
inline std::vector<bpf_insn> program_insns(const std::string &object_path, const char *program)
{
	libbpf_print_fn_t before = libbpf_set_print(quiet_libbpf);
	bpf_object *obj = bpf_object__open_file(object_path.c_str(), nullptr);
	int open_error = errno;
	libbpf_set_print(before);
	EXPECT_NE(obj, nullptr) << object_path << ": " << strerror(open_error);
	std::vector<bpf_insn> insns;
	if (!obj)
		return insns;
	bpf_program *prog = bpf_object__find_program_by_name(obj, program);
	EXPECT_NE(prog, nullptr) << program;
	if (prog) {
		const bpf_insn *at = bpf_program__insns(prog);
		insns.assign(at, at + bpf_program__insn_cnt(prog));
	}
	bpf_object__close(obj);
	return insns;
}

// The bytes of one section of the object file, empty when it has none.
inline std::string elf_section(const std::string &object_path, const std::string &name)
{
	std::string elf = read_file(object_path);
	if (elf.size() < sizeof(Elf64_Ehdr) || memcmp(elf.data(), ELFMAG, SELFMAG) != 0)
		return "";
	Elf64_Ehdr eh;
	memcpy(&eh, elf.data(), sizeof(eh));
	if (eh.e_shoff + (size_t)eh.e_shnum * sizeof(Elf64_Shdr) > elf.size())
		return "";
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

inline int access_bytes(const bpf_insn &insn)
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
