#include "scripted.h"

#include <unistd.h>

scripted_run run_scripted(const std::string &binary, const std::string &script,
                          const std::vector<std::string> &args)
{
	std::string log = temp_path("fake_libbpf.log");
	std::string out = temp_path("stdout");
	spawn_options opts;
	opts.argv = {binary};
	opts.argv.insert(opts.argv.end(), args.begin(), args.end());
	opts.env = {"FAKE_LIBBPF=" + script, "FAKE_LIBBPF_LOG=" + log};
	opts.stdout_path = out;
	scripted_run r;
	r.result = run(opts, std::chrono::seconds(30));
	r.calls = split_lines(read_file(log));
	r.stdout_text = r.result.out;
	unlink(log.c_str());
	unlink(out.c_str());
	return r;
}

size_t poll_count(const scripted_run &r)
{
	size_t n = 0;
	for (const auto &c : r.calls)
		n += c.rfind("poll ", 0) == 0;
	return n;
}
