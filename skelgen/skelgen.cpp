// SPDX-License-Identifier: BSD-2-Clause
// Writes the skeleton header of a compiled BPF object: a typed record with one
// handle per map, program and link, the descriptor that libbpf's skeleton
// calls take, the object's bytes and the accessors around them.
//
// The object is only opened, never loaded, so no kernel and no privileges are
// needed at build time.
//
// usage: skelgen OBJECT OUTPUT
// The skeleton name is the object's file name without ".o", its points
// written as underscores: runqwait.bpf.o gives runqwait_bpf.

#include <bpf/libbpf.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct object_layout {
	std::string name;
	std::vector<std::string> maps;
	std::vector<std::string> progs;
};

std::string object_path;

int quiet_print(enum libbpf_print_level level, const char *format, va_list args)
{
	if (level != LIBBPF_WARN)
		return 0;
	return vfprintf(stderr, format, args);
}

[[noreturn]] void fail(const std::string &why)
{
	fprintf(stderr, "skelgen: %s: %s\n", object_path.c_str(), why.c_str());
	exit(1);
}

bool is_identifier(const std::string &s)
{
	if (s.empty() || !(isalpha((unsigned char)s[0]) || s[0] == '_'))
		return false;
	for (char c : s)
		if (!(isalnum((unsigned char)c) || c == '_'))
			return false;
	return true;
}

std::string skeleton_name(const std::string &path)
{
	std::string base = path.substr(path.find_last_of('/') + 1);
	if (base.size() > 2 && base.compare(base.size() - 2, 2, ".o") == 0)
		base.resize(base.size() - 2);
	for (char &c : base)
		if (c == '.' || c == '-')
			c = '_';
	if (!is_identifier(base))
		fail("'" + base + "' is not a usable skeleton name");
	return base;
}

object_layout read_layout(const std::vector<unsigned char> &bytes, const std::string &name)
{
	LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = name.c_str());
	bpf_object *obj = bpf_object__open_mem(bytes.data(), bytes.size(), &opts);
	if (!obj)
		fail(std::string("not a readable BPF object (") + strerror(errno) + ")");

	object_layout layout{name, {}, {}};
	bpf_map *map;
	bpf_object__for_each_map (map, obj) {
		// Global data would need mmaped views and typed accessors.
		if (bpf_map__is_internal(map))
			fail(std::string("global data section '") + bpf_map__name(map) +
			     "' is not supported");
		layout.maps.push_back(bpf_map__name(map));
	}
	bpf_program *prog;
	bpf_object__for_each_program (prog, obj)
		layout.progs.push_back(bpf_program__name(prog));
	bpf_object__close(obj);

	for (const auto &n : layout.maps)
		if (!is_identifier(n))
			fail("map name '" + n + "' is not an identifier");
	for (const auto &n : layout.progs)
		if (!is_identifier(n))
			fail("program name '" + n + "' is not an identifier");
	if (layout.progs.empty())
		fail("the object has no programs");
	return layout;
}

void write_group(std::ostream &out, const char *group, const char *type,
                 const std::vector<std::string> &names)
{
	if (names.empty())
		return;
	out << "\tstruct {\n";
	for (const auto &n : names)
		out << "\t\tstruct " << type << " *" << n << ";\n";
	out << "\t} " << group << ";\n";
}

void write_bytes(std::ostream &out, const std::vector<unsigned char> &bytes)
{
	static const char hex[] = "0123456789abcdef";
	for (size_t i = 0; i < bytes.size(); i++) {
		if (i % 16 == 0)
			out << "\t\t";
		out << "0x" << hex[bytes[i] >> 4] << hex[bytes[i] & 15] << ',';
		out << (i % 16 == 15 ? '\n' : ' ');
	}
	out << (bytes.size() % 16 == 0 ? "\t\t" : "") << "0x00, /* not part of the object */\n";
}

std::string generate(const object_layout &l, const std::vector<unsigned char> &bytes,
                     const std::string &source)
{
	const std::string &n = l.name;
	std::string guard = n;
	for (char &c : guard)
		c = (char)toupper((unsigned char)c);
	guard += "_SKEL_H";

	std::ostringstream o;
	o << "/* Skeleton of " << source << ", written by skelgen; do not edit. */\n"
	  << "#ifndef " << guard << "\n#define " << guard << "\n\n"
	  << "#include <errno.h>\n#include <stddef.h>\n#include <stdlib.h>\n"
	  << "#include <bpf/libbpf.h>\n\n";

	o << "struct " << n << " {\n"
	  << "\tstruct bpf_object_skeleton *skeleton;\n"
	  << "\tstruct bpf_object *obj;\n";
	write_group(o, "maps", "bpf_map", l.maps);
	write_group(o, "progs", "bpf_program", l.progs);
	write_group(o, "links", "bpf_link", l.progs);
	o << "};\n\n";

	o << "static inline void " << n << "__destroy(struct " << n << " *obj)\n{\n"
	  << "\tif (!obj)\n\t\treturn;\n"
	  << "\tif (obj->skeleton)\n\t\tbpf_object__destroy_skeleton(obj->skeleton);\n"
	  << "\tfree(obj);\n}\n\n";

	o << "static inline int " << n << "__create_skeleton(struct " << n << " *obj);\n\n";

	o << "static inline struct " << n << " *" << n
	  << "__open_opts(const struct bpf_object_open_opts *opts)\n{\n"
	  << "\tstruct " << n << " *obj;\n\tint err;\n\n"
	  << "\tobj = (struct " << n << " *)calloc(1, sizeof(*obj));\n"
	  << "\tif (!obj) {\n\t\terrno = ENOMEM;\n\t\treturn NULL;\n\t}\n\n"
	  << "\terr = " << n << "__create_skeleton(obj);\n"
	  << "\tif (err)\n\t\tgoto err_out;\n\n"
	  << "\terr = bpf_object__open_skeleton(obj->skeleton, opts);\n"
	  << "\tif (err)\n\t\tgoto err_out;\n\n"
	  << "\treturn obj;\nerr_out:\n"
	  << "\t" << n << "__destroy(obj);\n"
	  << "\terrno = -err;\n\treturn NULL;\n}\n\n";

	o << "static inline struct " << n << " *" << n << "__open(void)\n{\n"
	  << "\treturn " << n << "__open_opts(NULL);\n}\n\n";

	o << "static inline int " << n << "__load(struct " << n << " *obj)\n{\n"
	  << "\treturn bpf_object__load_skeleton(obj->skeleton);\n}\n\n";

	o << "static inline struct " << n << " *" << n << "__open_and_load(void)\n{\n"
	  << "\tstruct " << n << " *obj;\n\tint err;\n\n"
	  << "\tobj = " << n << "__open();\n\tif (!obj)\n\t\treturn NULL;\n"
	  << "\terr = " << n << "__load(obj);\n"
	  << "\tif (err) {\n\t\t" << n << "__destroy(obj);\n"
	  << "\t\terrno = -err;\n\t\treturn NULL;\n\t}\n"
	  << "\treturn obj;\n}\n\n";

	o << "static inline int " << n << "__attach(struct " << n << " *obj)\n{\n"
	  << "\treturn bpf_object__attach_skeleton(obj->skeleton);\n}\n\n";

	o << "static inline const void *" << n << "__elf_bytes(size_t *sz);\n\n";

	o << "static inline int " << n << "__create_skeleton(struct " << n << " *obj)\n{\n"
	  << "\tstruct bpf_object_skeleton *s;\n\tint err;\n\n"
	  << "\ts = (struct bpf_object_skeleton *)calloc(1, sizeof(*s));\n"
	  << "\tif (!s) {\n\t\terr = -ENOMEM;\n\t\tgoto err;\n\t}\n\n"
	  << "\ts->sz = sizeof(*s);\n"
	  << "\ts->name = \"" << n << "\";\n"
	  << "\ts->obj = &obj->obj;\n\n";
	if (!l.maps.empty()) {
		o << "\ts->map_cnt = " << l.maps.size() << ";\n"
		  << "\ts->map_skel_sz = sizeof(*s->maps);\n"
		  << "\ts->maps = (struct bpf_map_skeleton *)calloc(s->map_cnt, s->map_skel_sz);\n"
		  << "\tif (!s->maps) {\n\t\terr = -ENOMEM;\n\t\tgoto err;\n\t}\n\n";
		for (size_t i = 0; i < l.maps.size(); i++)
			o << "\ts->maps[" << i << "].name = \"" << l.maps[i] << "\";\n"
			  << "\ts->maps[" << i << "].map = &obj->maps." << l.maps[i] << ";\n\n";
	}
	o << "\ts->prog_cnt = " << l.progs.size() << ";\n"
	  << "\ts->prog_skel_sz = sizeof(*s->progs);\n"
	  << "\ts->progs = (struct bpf_prog_skeleton *)calloc(s->prog_cnt, s->prog_skel_sz);\n"
	  << "\tif (!s->progs) {\n\t\terr = -ENOMEM;\n\t\tgoto err;\n\t}\n\n";
	for (size_t i = 0; i < l.progs.size(); i++)
		o << "\ts->progs[" << i << "].name = \"" << l.progs[i] << "\";\n"
		  << "\ts->progs[" << i << "].prog = &obj->progs." << l.progs[i] << ";\n"
		  << "\ts->progs[" << i << "].link = &obj->links." << l.progs[i] << ";\n\n";
	o << "\ts->data = " << n << "__elf_bytes(&s->data_sz);\n\n"
	  << "\tobj->skeleton = s;\n\treturn 0;\nerr:\n"
	  << "\tbpf_object__destroy_skeleton(s);\n\treturn err;\n}\n\n";

	o << "static inline const void *" << n << "__elf_bytes(size_t *sz)\n{\n"
	  << "\talignas(8) static const unsigned char data[] = {\n";
	write_bytes(o, bytes);
	o << "\t};\n\n\t*sz = sizeof(data) - 1;\n\treturn data;\n}\n\n";

	const size_t ptr = sizeof(void *);
	size_t handles = 2 + l.maps.size() + 2 * l.progs.size();
	o << "static inline void " << n << "__assert(struct " << n << " *s)\n{\n"
	  << "\t(void)s;\n"
	  << "\tstatic_assert(sizeof(struct " << n << ") == " << handles
	  << " * sizeof(void *), \"one pointer per handle\");\n"
	  << "\tstatic_assert(offsetof(struct " << n
	  << ", obj) == sizeof(void *), \"obj follows skeleton\");\n";
	size_t at = 2 * ptr;
	auto group_check = [&](const char *group, size_t count) {
		if (!count)
			return;
		o << "\tstatic_assert(offsetof(struct " << n << ", " << group << ") == " << at / ptr
		  << " * sizeof(void *), \"" << group << " in place\");\n"
		  << "\tstatic_assert(sizeof(s->" << group << ") == " << count
		  << " * sizeof(void *), \"" << group << " holds " << count << " handles\");\n";
		at += count * ptr;
	};
	group_check("maps", l.maps.size());
	group_check("progs", l.progs.size());
	group_check("links", l.progs.size());
	o << "}\n\n#endif /* " << guard << " */\n";
	return o.str();
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: skelgen OBJECT OUTPUT\n");
		return 2;
	}
	object_path = argv[1];
	std::string output = argv[2];
	libbpf_set_print(quiet_print);

	std::ifstream in(object_path, std::ios::binary);
	if (!in)
		fail(std::string("cannot open (") + strerror(errno) + ")");
	std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
	                                 std::istreambuf_iterator<char>());
	if (in.bad())
		fail("read error");

	std::string name = skeleton_name(object_path);
	object_layout layout = read_layout(bytes, name);
	std::string source = object_path.substr(object_path.find_last_of('/') + 1);
	std::string text = generate(layout, bytes, source);

	// A failed run must never leave a half-written header for the build to use.
	std::string tmp = output + ".tmp";
	{
		std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
		out << text;
		out.flush();
		if (!out) {
			remove(tmp.c_str());
			fprintf(stderr, "skelgen: %s: cannot write\n", output.c_str());
			return 1;
		}
	}
	if (rename(tmp.c_str(), output.c_str()) != 0) {
		fprintf(stderr, "skelgen: %s: %s\n", output.c_str(), strerror(errno));
		remove(tmp.c_str());
		return 1;
	}
	return 0;
}
