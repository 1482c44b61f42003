// SPDX-License-Identifier: BSD-2-Clause
// BPF program statistics: the programs a process holds, found through its
// descriptors' fdinfo, and their run time and count from the kernel.
#include "driver.h"

#include <bpf/bpf.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <unistd.h>

namespace
{

std::string prog_name(int fd)
{
	bpf_prog_info info{};
	uint32_t len = sizeof(info);
	if (bpf_obj_get_info_by_fd(fd, &info, &len))
		return "?";
	return info.name;
}

} // namespace

stat_snap read_stats(int fd)
{
	bpf_prog_info info{};
	uint32_t len = sizeof(info);
	stat_snap s;
	if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) {
		s.ns = info.run_time_ns;
		s.cnt = info.run_cnt;
	}
	return s;
}

double per_run(stat_snap a, stat_snap b)
{
	return b.cnt > a.cnt ? (double)(b.ns - a.ns) / (double)(b.cnt - a.cnt) : 0.0;
}

// The programs a process holds, found through the prog_id lines of its
// descriptors' fdinfo. Our own descriptors keep them alive (detached) after
// the process exits, so their final counts stay readable.
std::vector<prog> programs_of(pid_t pid)
{
	std::vector<prog> out;
	std::set<uint32_t> ids;
	std::string dir = fmt("/proc/%d/fdinfo", pid);
	DIR *d = opendir(dir.c_str());
	if (!d)
		return out;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream in(dir + "/" + e->d_name);
		std::string line;
		while (std::getline(in, line))
			if (line.rfind("prog_id:", 0) == 0)
				ids.insert((uint32_t)strtoul(line.c_str() + 8, nullptr, 10));
	}
	closedir(d);
	for (uint32_t id : ids) {
		int fd = bpf_prog_get_fd_by_id(id);
		if (fd >= 0)
			out.push_back({fd, prog_name(fd)});
	}
	return out;
}

void release(std::vector<prog> &progs)
{
	for (auto &p : progs)
		close(p.fd);
	progs.clear();
}
