// SPDX-License-Identifier: BSD-2-Clause
// The floor programs: an empty and a send-only program on the tracer's own
// attach points, the least a program there can cost, read as the tracers read.
#include "driver.h"

#include "floor.skel.h"

#include <atomic>

namespace
{

std::atomic<bool> reader_stop;
std::atomic<uint64_t> floor_samples;

void floor_sample(void *, int, void *, unsigned int)
{
	floor_samples++;
}

} // namespace

// Loads and attaches, on each of the tracer's points, the floor that only
// returns (size 0) or only sends a record of that size, read by a thread
// that drains the buffer as the tracers do (8 pages per CPU, libbpf's
// defaults). Returns false if the point can't be attached here.
bool start_floor(floor_run &f, int size)
{
	std::set<std::string> wanted;
	for (auto &p : opt.points)
		wanted.insert(size ? fmt("fl_%s_s%d", p.c_str(), size) : fmt("fl_%s_e", p.c_str()));
	f.skel = floor_bpf__open();
	if (!f.skel)
		return false;
	bpf_program *p;
	size_t found = 0;
	bpf_object__for_each_program (p, f.skel->obj) {
		bool on = wanted.count(bpf_program__name(p)) > 0;
		found += on;
		bpf_program__set_autoload(p, on);
	}
	if (found != wanted.size()) {
		note("no floor program for every point at record size %d", size);
		return false;
	}
	if (floor_bpf__load(f.skel))
		return false;
	bpf_object__for_each_program (p, f.skel->obj) {
		if (!bpf_program__autoload(p))
			continue;
		bpf_link *l = bpf_program__attach(p);
		if (!l)
			return false;
		f.links.push_back(l);
		f.progs.push_back({bpf_program__fd(p), bpf_program__name(p)});
	}
	if (size) {
		f.pb = perf_buffer__new(bpf_map__fd(f.skel->maps.floor_perf), 8, floor_sample,
		                        nullptr, nullptr, nullptr);
		if (!f.pb)
			return false;
		reader_stop = false;
		f.reader = std::thread([&f] {
			while (!reader_stop)
				perf_buffer__poll(f.pb, 100);
		});
	}
	return true;
}

void stop_floor(floor_run &f)
{
	reader_stop = true;
	if (f.reader.joinable())
		f.reader.join();
	perf_buffer__free(f.pb);
	for (auto *l : f.links)
		bpf_link__destroy(l);
	floor_bpf__destroy(f.skel);
	f = floor_run{};
}
