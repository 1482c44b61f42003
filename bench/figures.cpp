// SPDX-License-Identifier: BSD-2-Clause
// Figures as FIG lines, one measurement each, and their combination into the
// ROW lines that bench/run tabulates: medians, ratios to floors, targets.
#include "driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace
{

bool judged()
{
	return !opt.smoke;
}

// Figures pass through FIG lines: printed as they come when the phases run
// in separate guest boots (every boot attaches once; see bench/run), and
// combined into ROW lines by "combine" on the host, or kept in memory and
// combined at the end when one process runs them all.
std::vector<std::pair<std::string, std::string>> figs;

std::vector<std::string> all_of(const std::string &key)
{
	std::vector<std::string> v;
	for (auto &[k, val] : figs)
		if (k == key)
			v.push_back(val);
	return v;
}

// atof stops at the first character that isn't part of a number, so "812.3 5000" gives 812.3; this
// lets a value with several fields be read for its first one.
std::vector<double> nums(const std::string &key)
{
	std::vector<double> v;
	for (auto &x : all_of(key))
		v.push_back(atof(x.c_str()));
	return v;
}

// The latest value wins. A missing key gives 0, the same as a measured 0, so combine tests a floor
// or base rate for > 0 before dividing by it.
double num(const std::string &key)
{
	auto v = nums(key);
	return v.empty() ? 0 : v.back();
}

// The keys with a prefix, in order of first appearance, prefix removed.
std::vector<std::string> keys_with(const std::string &prefix)
{
	std::vector<std::string> out;
	// rfind from position 0 can match only at the start, so this is a prefix test. The colon in
	// the callers' prefixes keeps "null:" from matching "null_ops".
	for (auto &[k, val] : figs)
		if (k.rfind(prefix, 0) == 0 &&
		    std::find(out.begin(), out.end(), k.substr(prefix.size())) == out.end())
			out.push_back(k.substr(prefix.size()));
	return out;
}

// Sorts its own copy. v must not be empty, since the even case would then index before the start;
// {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A sole attach point is the default, and a name containing "enqueue" or "dequeue" overrides it.
// With several points and neither word the result is empty, so the floor lookups yield 0.
std::string point_of(const std::string &prog_name)
{
	std::string point = opt.points.size() == 1 ? opt.points[0] : "";
	if (prog_name.find("enqueue") != std::string::npos)
		point = "enq";
	if (prog_name.find("dequeue") != std::string::npos)
		point = "deq";
	return point;
}

} // namespace

void row(const std::string &metric, const std::string &figure, const std::string &reference,
         const std::string &ratio, const std::string &target, const std::string &verdict)
{
	printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", opt.name.c_str(), metric.c_str(),
	       figure.c_str(), reference.c_str(), ratio.c_str(), target.c_str(),
	       judged() ? verdict.c_str() : "-");
	// Flushed line by line, since stdout is block-buffered when it isn't a terminal and a killed
	// driver would lose what is still in the buffer.
	fflush(stdout);
}

std::string verdict(bool ok)
{
	return ok ? "met" : "MISSED";
}

void fig(const std::string &key, const std::string &value)
{
	figs.push_back({key, value});
	if (opt.emit_figs) {
		printf("FIG\t%s\t%s\t%s\n", opt.name.c_str(), key.c_str(), value.c_str());
		fflush(stdout);
	}
}

void read_figs(std::istream &in)
{
	std::string line;
	while (std::getline(in, line)) {
		std::vector<std::string> f;
		std::stringstream ss(line);
		std::string t;
		while (std::getline(ss, t, '\t'))
			f.push_back(t);
		// Splitting on tabs keeps a value such as "812.3 5000" whole. Lines for another tracer, or
		// without exactly four fields, are dropped; so is one with an empty value, as getline
		// yields no field after a final tab.
		if (f.size() == 4 && f[0] == "FIG" && f[1] == opt.name)
			figs.push_back({f[2], f[3]});
	}
}

// Needs at least one value. {12, 10, 11} with "ms" gives "11.0 ms [10.0-12.0, n=3]".
std::string med_spread(std::vector<double> v, const char *unit)
{
	std::sort(v.begin(), v.end());
	double med = median(v);
	return fmt("%.1f %s [%.1f-%.1f, n=%zu]", med, unit, v.front(), v.back(), v.size());
}

void combine()
{
	bool tracepoint = false;
	for (auto &p : opt.points)
		tracepoint |= p == "tp" || p == "btf" || p == "raw";

	auto ready = nums("ready"), btf = nums("btf");
	// Both lists must have values before median may be called on them.
	if (ready.empty() || btf.empty()) {
		row("time to ready (exec to first epoll_wait)", "FAILED", "", "", "", "MISSED");
	} else {
		// Medians of 90 ms ready and 50 ms parse give 1.80x, which meets the 2x target.
		double ratio = median(ready) / median(btf);
		row("time to ready (exec to first epoll_wait)", med_spread(ready, "ms"),
		    "BTF parse " + med_spread(btf, "ms"), fmt("%.2fx", ratio),
		    tracepoint ? "<= 2x BTF parse" : "none (kprobe tracer)",
		    tracepoint ? verdict(ratio <= 2.0) : "-");
	}

	// The /dev/null run's figures, or the file run's if that is all there is.
	auto null_progs = keys_with("null:");
	bool from_file = null_progs.empty();
	if (from_file)
		null_progs = keys_with("file:");
	if (null_progs.empty())
		row("kernel ns/event", "FAILED (tracer did not start)", "", "", "", "MISSED");
	for (auto &n : null_progs) {
		double ns = 0, runs = 0;
		// The value holds ns per run, then the run count. back() is valid because n came from the
		// keys just listed.
		sscanf(all_of((from_file ? "file:" : "null:") + n).back().c_str(), "%lf %lf", &ns,
		       &runs);
		std::string point = point_of(n);
		double fe = num("empty:" + point), fs = num("send:" + point);
		// Without a send floor fs is 0 and the verdict is MISSED, not a pass by default. With a
		// floor of 500 ns, up to 600 ns is met.
		row("kernel ns/event " + n + " (" + point + (from_file ? ", file run" : "") + ")",
		    fmt("%.0f ns (%.0f runs)", ns, runs),
		    fmt("empty %.0f ns, send-%dB %.0f ns", fe, opt.record_size, fs),
		    fmt("%.2fx empty, %.2fx send", fe > 0 ? ns / fe : 0, fs > 0 ? ns / fs : 0),
		    "<= 1.2x send floor", verdict(fs > 0 && ns <= 1.2 * fs));
	}
	for (auto &n : keys_with("file:"))
		row("kernel ns/event " + n + ", output to a file", fmt("%.0f ns", num("file:" + n)),
		    "", "", "", "-");

	// The mean of the base rates, which suite records before and after the other load phases, so
	// that drift of the machine weighs on both sides.
	auto bases = nums("base");
	double base = 0;
	for (double b : bases)
		base += b / (double)bases.size();
	std::string each;
	for (double b : bases)
		each += fmt("%s%.0f", each.empty() ? "" : ", ", b);
	double eo = num("empty_ops"), so = num("send_ops"), no = num("null_ops"),
	       fo = num("file_ops");
	if (base > 0)
		row("load round trips/s", fmt("none %.0f (each: %s)", base, each.c_str()),
		    fmt("floor empty %.0f (%.2f), floor send %.0f (%.2f)", eo, eo / base, so,
		        so / base),
		    fmt("/dev/null %.0f (%.2f), file %.0f (%.2f)", no, no / base, fo, fo / base),
		    "none (ratio to no tracer)", "-");

	for (auto &n : keys_with("delivery:")) {
		double lines = 0, runs = 0, secs = 0;
		int ended = 0;
		// The fields are lines, runs, seconds and whether the tracer ended by itself. The line
		// count covers the whole output, so with several programs each one's runs divide the same
		// total.
		sscanf(all_of("delivery:" + n).back().c_str(), "%lf %lf %lf %d", &lines, &runs,
		       &secs, &ended);
		row("delivery: lines / runs of " + n, fmt("%.4f", runs ? lines / runs : 0.0),
		    fmt("%.0f lines, %.0f runs (%.1f s%s)", lines, runs, secs,
		        ended ? ", ended by itself" : ""),
		    "", "none (fraction)", "-");
	}

	auto rss = all_of("rss");
	// "peak" is recorded only when the /dev/null run succeeded, so without it both memory rows are
	// left out.
	if (!all_of("peak").empty()) {
		std::string samples;
		long first = -1, last = -1;
		for (auto &x : rss) {
			unsigned long long ev = 0;
			long kib = 0;
			sscanf(x.c_str(), "%llu %ld", &ev, &kib);
			samples += fmt("%s%llu ev: %ld KiB", samples.empty() ? "" : ", ", ev, kib);
			if (first < 0)
				first = kib;
			last = kib;
		}
		long peak = (long)num("peak");
		// Compares just the first and last samples, with 64 KiB of slack: 2100 then 2160 KiB is
		// flat, 2100 then 2200 is not. Samples in between are printed but not judged.
		bool flat = first > 0 && last <= first + 64;
		row("memory: steady VmRSS by events", samples.empty() ? "no samples" : samples,
		    num("null_ended") > 0 ? "ended by itself before the last sample" : "", "",
		    "< 4 MiB and flat (1e3 to 1e6 events)",
		    verdict(first > 0 && last < 4096 && flat));
		row("memory: peak (VmHWM / ru_maxrss)", fmt("%ld KiB", peak), "", "", "< 16 MiB",
		    verdict(peak > 0 && peak < 16384));
	}
}
