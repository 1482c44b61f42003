// SPDX-License-Identifier: BSD-2-Clause
// The measurement phases of one suite, in their order: the floors and the
// tracer under the load, its system calls, then its time to ready.
#include "driver.h"

#include <bpf/btf.h>

#include <algorithm>
#include <map>
#include <unistd.h>

namespace
{

// Measures a tracer and its floors against one ping-pong load and hands each result to fig as
// text. suite starts the load, runs the chosen phases on it, stops it and then times startup.
// Within a phase, sampler brackets a window with snapshots of program statistics and of the load's
// trip counter. The load is paused while programs attach or detach and resumed for the window
// itself. Snapshots match programs by index, and the program descriptors must stay open until the
// last statistics are read.
struct window {
	double seconds = 0;
	double ops = 0; // load round trips per second
	std::vector<stat_snap> begin, end;
};

// Borrows the load and the program list, so both must outlive it, and the list must not change
// between start and finish.
struct sampler {
	load *l;
	std::vector<prog> *progs;
	uint64_t t0 = 0, c0 = 0;
	window w;
	sampler(load *ld, std::vector<prog> *p) : l(ld), progs(p)
	{
	}
	void start()
	{
		w.begin.clear();
		for (auto &p : *progs)
			w.begin.push_back(read_stats(p.fd));
		// The clock and trip counter are read last here and first in finish, so the time spent
		// reading program statistics stays out of the load's rate.
		t0 = now_ns();
		c0 = l->read();
	}
	void finish()
	{
		uint64_t t1 = now_ns(), c1 = l->read();
		w.end.clear();
		for (auto &p : *progs)
			w.end.push_back(read_stats(p.fd));
		w.seconds = (double)(t1 - t0) / 1e9;
		w.ops = w.seconds > 0 ? (double)(c1 - c0) / w.seconds : 0;
	}
	// Runs of the busiest program since start, read live; measure_tracer takes this as its event
	// count. start must have filled w.begin.
	uint64_t max_runs() const
	{
		uint64_t m = 0;
		for (size_t i = 0; i < progs->size(); i++)
			m = std::max(m, read_stats((*progs)[i].fd).cnt - w.begin[i].cnt);
		return m;
	}
};

// With an empty program list the sampler measures just the load's own rate.
double baseline(load &l)
{
	std::vector<prog> none;
	sampler s{&l, &none};
	s.start();
	sleep_s(opt.window);
	s.finish();
	return s.w.ops;
}

struct floor_result {
	bool ok = false;
	std::map<std::string, double> ns_per_run; // by point
	double ops = 0;
};

floor_result measure_floor(load &l, int size)
{
	floor_result r;
	floor_run f;
	pause_load(l);
	bool started = start_floor(f, size);
	resume_load(l);
	if (!started) {
		note("floor (record size %d) could not be attached", size);
		// A failed start may have left a skeleton open or some programs attached, so it is torn
		// down like a full one, with the load held still.
		pause_load(l);
		stop_floor(f);
		resume_load(l);
		return r;
	}
	sampler s{&l, &f.progs};
	s.start();
	sleep_s(opt.window);
	s.finish();
	for (size_t i = 0; i < f.progs.size(); i++) {
		// fl_<point>_...
		std::string n = f.progs[i].name.substr(3);
		// "fl_tp_s40" loses "fl_" and is cut at the next underscore, leaving "tp". This relies on
		// point names without underscores.
		r.ns_per_run[n.substr(0, n.find('_'))] = per_run(s.w.begin[i], s.w.end[i]);
	}
	r.ops = s.w.ops;
	r.ok = true;
	pause_load(l);
	stop_floor(f);
	resume_load(l);
	return r;
}

struct tracer_result {
	bool ok = false;
	window w;
	std::vector<prog> progs;
	// Read after the tracer is gone, so it counts runs outside the window too, as the output
	// file's lines do.
	std::vector<stat_snap> final_stats;
	uint64_t lines = 0;
	long hwm_kib = -1, maxrss_kib = -1;
	std::vector<std::pair<uint64_t, long>> rss; // (events, VmRSS KiB)
	bool forced = false, ended_itself = false;
	double ops() const
	{
		return ok ? w.ops : 0;
	}
};

// One tracer run under the load: its programs' cost per run, the load's rate,
// its memory as events accumulate and, for a file, the lines it printed.
tracer_result measure_tracer(load &l, const std::string &out, bool watch_memory)
{
	tracer_result r;
	std::string err = opt.workdir + "/" + opt.name + ".err";
	pause_load(l);
	pid_t pid = spawn_tracer(out, err, false, nullptr);
	// The load is still paused here, so the tracer attaches before events start to flow.
	bool ready = wait_ready(pid, opt.smoke ? 20 : 60);
	if (!ready) {
		note("tracer not ready (see %s)", err.c_str());
		bool f;
		stop_tracer(pid, &f);
		resume_load(l);
		return r;
	}
	r.progs = programs_of(pid);
	resume_load(l);
	sampler s{&l, &r.progs};
	s.start();
	std::vector<uint64_t> marks = {1000, 10000, 100000, 1000000};
	size_t next_mark = 0;
	// A memory-watching run may outlast the window to gather events, but not beyond 30 s or the
	// window, whichever is longer. A smoke run stops at the window.
	double cap = opt.smoke ? opt.window : std::max(opt.window, 30.0);
	rusage ru{};
	for (;;) {
		usleep(5000);
		double el = (double)(now_ns() - s.t0) / 1e9;
		// A false result means the tracer has been reaped with its usage in ru, so the code below
		// must not stop it again or read its /proc entry.
		if (!alive(pid, &ru, nullptr)) {
			r.ended_itself = true;
			break;
		}
		uint64_t ev = s.max_runs();
		if (watch_memory) {
			// One poll can pass several marks: a first look at 12000 events stores two samples,
			// both labelled 12000.
			while (next_mark < marks.size() && ev >= marks[next_mark]) {
				r.rss.push_back({ev, status_kib(pid, "VmRSS")});
				next_mark++;
			}
		}
		// With a 3 s window and 1000000 events wanted, a tracer at 400000 after 3 s runs on until
		// it gets there or hits the cap. Without memory watching the window alone decides.
		bool enough = !watch_memory || ev >= opt.events || next_mark == marks.size();
		if (el >= opt.window && (enough || el >= cap))
			break;
	}
	s.finish();
	pause_load(l);
	if (!r.ended_itself) {
		if (watch_memory)
			r.rss.push_back({s.max_runs(), status_kib(pid, "VmRSS")});
		// Must come before stop_tracer, as the /proc entry goes away with the process.
		r.hwm_kib = status_kib(pid, "VmHWM");
		r.maxrss_kib = stop_tracer(pid, &r.forced);
	} else {
		r.maxrss_kib = ru.ru_maxrss;
	}
	resume_load(l);
	r.w = s.w;
	// The descriptors in r.progs still work after the tracer has ended; the caller gives them up
	// with release once it has read the result.
	for (auto &p : r.progs)
		r.final_stats.push_back(read_stats(p.fd));
	if (out != "/dev/null")
		r.lines = count_lines(out);
	r.ok = true;
	return r;
}

bool has(const std::string &phase, const std::set<std::string> &phases)
{
	return phases.empty() || phases.count(phase);
}

} // namespace

int suite(const std::set<std::string> &phases)
{
	// 2-4, 6: under the load.
	note("load");
	load l = start_load();
	fig("base", fmt("%.0f", baseline(l)));
	if (has("empty", phases)) {
		note("floor: empty");
		floor_result empty = measure_floor(l, 0);
		for (auto &[point, ns] : empty.ns_per_run)
			fig("empty:" + point, fmt("%.1f", ns));
		if (empty.ok)
			fig("empty_ops", fmt("%.0f", empty.ops));
	}
	if (has("send", phases)) {
		note("floor: send %d bytes", opt.record_size);
		floor_result send = measure_floor(l, opt.record_size);
		for (auto &[point, ns] : send.ns_per_run)
			fig("send:" + point, fmt("%.1f", ns));
		if (send.ok)
			fig("send_ops", fmt("%.0f", send.ops));
	}
	if (has("null", phases)) {
		note("tracer, output to /dev/null");
		tracer_result tn = measure_tracer(l, "/dev/null", true);
		for (size_t i = 0; tn.ok && i < tn.progs.size(); i++)
			fig("null:" + tn.progs[i].name,
			    fmt("%.1f %llu", per_run(tn.w.begin[i], tn.w.end[i]),
			        (unsigned long long)(tn.w.end[i].cnt - tn.w.begin[i].cnt)));
		if (tn.ok) {
			fig("null_ops", fmt("%.0f", tn.ops()));
			for (auto &[ev, kib] : tn.rss)
				fig("rss", fmt("%llu %ld", (unsigned long long)ev, kib));
			// A tracer that ended by itself leaves hwm_kib at -1, so the peak then comes from
			// ru_maxrss.
			fig("peak", fmt("%ld", std::max(tn.hwm_kib, tn.maxrss_kib)));
			fig("null_ended", tn.ended_itself ? "1" : "0");
		}
		release(tn.progs);
	}
	if (has("file", phases)) {
		note("tracer, output to a file");
		std::string file_out = opt.workdir + "/" + opt.name + ".out";
		tracer_result tf = measure_tracer(l, file_out, false);
		for (size_t i = 0; tf.ok && i < tf.progs.size(); i++) {
			fig("file:" + tf.progs[i].name,
			    fmt("%.1f %llu", per_run(tf.w.begin[i], tf.w.end[i]),
			        (unsigned long long)(tf.w.end[i].cnt - tf.w.begin[i].cnt)));
			// Uses the final count rather than the window's, because the lines cover the tracer's
			// whole life.
			fig("delivery:" + tf.progs[i].name,
			    fmt("%llu %llu %.2f %d", (unsigned long long)tf.lines,
			        (unsigned long long)tf.final_stats[i].cnt, tf.w.seconds,
			        tf.ended_itself ? 1 : 0));
		}
		if (tf.ok)
			fig("file_ops", fmt("%.0f", tf.ops()));
		release(tf.progs);
		unlink(file_out.c_str());
	}
	if (has("strace", phases)) {
		note("tracer under strace");
		measure_syscalls(l);
	}
	// A second baseline under the same key; combine averages it with the first.
	fig("base", fmt("%.0f", baseline(l)));
	stop_load(l);

	// 1. Time to ready against libbpf's parse of the kernel's BTF, interleaved.
	if (has("ready", phases)) {
		note("time to ready");
		for (int i = 0; i < opt.runs; i++) {
			uint64_t t = time_to_ready();
			// 0 stands for a run without a time and is left out, so fewer than opt.runs figures
			// may be recorded.
			if (t)
				fig("ready", fmt("%.3f", (double)t / 1e6));
			uint64_t b0 = now_ns();
			struct btf *vm = btf__load_vmlinux_btf();
			uint64_t b1 = now_ns();
			if (vm)
				fig("btf", fmt("%.3f", (double)(b1 - b0) / 1e6));
			btf__free(vm);
		}
	}
	// When FIG lines are printed, a later "combine" command makes the rows, since this process may
	// hold only some of the phases.
	if (!opt.emit_figs)
		combine();
	return 0;
}
