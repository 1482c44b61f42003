// SPDX-License-Identifier: BSD-2-Clause
// Stands in for libbpf's skeleton, perf-buffer and libc's signal calls in a
// tracer linked with -Wl,--wrap=<call>, so that a test can run the real
// program as a process with every outcome scripted. The script comes from
// $FAKE_LIBBPF, words separated by blanks:
//
//   open=E load=E attach=E   result of that skeleton call (default 0)
//   pbnew=E                  perf_buffer__new fails with errno E (default: works)
//   sigfail=N                the Nth signal(SIGINT, ...) fails with EINVAL
//   polls=STEP,STEP,...      one step per poll; once used up, polls return 0
//
// A STEP is RESULT, RESULT*COUNT, or RESULT followed by "+HEX" records to
// hand to the sample callback, "!SIG" signals to raise and "~COUNT@CPU" loss
// notices for the lost-sample callback (skipped when there is none, as
// libbpf does), in order, before the poll returns RESULT
// (0+0a0b!2~7@3+0c0d). A STEP wait:MS waits for real, up to MS ms in
// epoll_wait on an empty epoll instance, and returns its count or -errno as
// libbpf does: a stop and continue meanwhile gives -EINTR. Every call is
// logged, one line each, to the file $FAKE_LIBBPF_LOG when it is set.

#include <bpf/libbpf.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

extern "C" {
int __real_bpf_object__open_skeleton(struct bpf_object_skeleton *s,
                                     const struct bpf_object_open_opts *opts);
void __real_bpf_object__destroy_skeleton(struct bpf_object_skeleton *s);
sighandler_t __real_signal(int signum, sighandler_t handler);
}

namespace
{

struct poll_action {
	char kind; // 'r' record, 's' signal, 'l' loss notice
	std::vector<unsigned char> record;
	int signo = 0;
	unsigned long long lost = 0;
	int cpu = 0;
};

struct poll_step {
	int result = 0;
	std::vector<poll_action> actions;
	int wait_ms = -1; // a wait:MS step
};

struct script {
	int open = 0, load = 0, attach = 0;
	int pbnew_errno = 0;
	int sigfail = 0;
	std::vector<poll_step> polls;
};

std::vector<unsigned char> parse_hex(const std::string &hex)
{
	std::vector<unsigned char> bytes;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		bytes.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
	return bytes;
}

void parse_step(const std::string &text, std::vector<poll_step> &out)
{
	if (text.rfind("wait:", 0) == 0) {
		poll_step step;
		step.wait_ms = std::stoi(text.substr(5));
		out.push_back(step);
		return;
	}
	size_t star = text.find('*');
	if (star != std::string::npos) {
		poll_step step;
		step.result = std::stoi(text.substr(0, star));
		out.insert(out.end(), (size_t)std::stoul(text.substr(star + 1)), step);
		return;
	}
	poll_step step;
	size_t pos = text.find_first_of("+!~");
	step.result = std::stoi(text.substr(0, pos));
	while (pos != std::string::npos) {
		size_t next = text.find_first_of("+!~", pos + 1);
		std::string body =
		    text.substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
		poll_action a;
		a.kind = text[pos] == '+' ? 'r' : text[pos] == '!' ? 's' : 'l';
		if (a.kind == 'r') {
			a.record = parse_hex(body);
		} else if (a.kind == 's') {
			a.signo = std::stoi(body);
		} else {
			size_t at = body.find('@');
			a.lost = std::stoull(body.substr(0, at));
			a.cpu = at == std::string::npos ? 0 : std::stoi(body.substr(at + 1));
		}
		step.actions.push_back(a);
		pos = next;
	}
	out.push_back(step);
}

script load_script()
{
	script s;
	const char *env = getenv("FAKE_LIBBPF");
	std::string text = env ? env : "";
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find(' ', pos);
		std::string word = text.substr(pos, end == std::string::npos ? end : end - pos);
		pos = end == std::string::npos ? text.size() : end + 1;
		size_t eq = word.find('=');
		if (eq == std::string::npos)
			continue;
		std::string key = word.substr(0, eq), value = word.substr(eq + 1);
		if (key == "open")
			s.open = std::stoi(value);
		else if (key == "load")
			s.load = std::stoi(value);
		else if (key == "attach")
			s.attach = std::stoi(value);
		else if (key == "pbnew")
			s.pbnew_errno = std::stoi(value);
		else if (key == "sigfail")
			s.sigfail = std::stoi(value);
		else if (key == "polls") {
			size_t p = 0;
			while (p <= value.size()) {
				size_t comma = value.find(',', p);
				std::string step =
				    value.substr(p, comma == std::string::npos ? comma : comma - p);
				if (!step.empty())
					parse_step(step, s.polls);
				if (comma == std::string::npos)
					break;
				p = comma + 1;
			}
		}
	}
	return s;
}

script &the_script()
{
	static script s = load_script();
	return s;
}

void log_call(const char *fmt, ...)
{
	const char *path = getenv("FAKE_LIBBPF_LOG");
	if (!path)
		return;
	FILE *f = fopen(path, "a");
	if (!f)
		return;
	va_list args;
	va_start(args, fmt);
	vfprintf(f, fmt, args);
	va_end(args);
	fputc('\n', f);
	fclose(f);
}

struct fake_perf_buffer {
	perf_buffer_sample_fn sample;
	perf_buffer_lost_fn lost;
	void *ctx;
	size_t polls = 0;
};

int sigint_installs = 0;

// Nothing is ever ready in it: only the timeout or a signal ends the wait.
int real_wait(int wait_ms)
{
	int epfd = epoll_create1(EPOLL_CLOEXEC);
	if (epfd < 0)
		return -errno;
	struct epoll_event ev;
	int n = epoll_wait(epfd, &ev, 1, wait_ms);
	int result = n < 0 ? -errno : n;
	close(epfd);
	return result;
}

} // namespace

extern "C" {

int __wrap_bpf_object__open_skeleton(struct bpf_object_skeleton *s,
                                     const struct bpf_object_open_opts *opts)
{
	(void)opts;
	log_call("open %s", s->name);
	return the_script().open;
}

int __wrap_bpf_object__load_skeleton(struct bpf_object_skeleton *s)
{
	(void)s;
	log_call("load");
	return the_script().load;
}

int __wrap_bpf_object__attach_skeleton(struct bpf_object_skeleton *s)
{
	(void)s;
	log_call("attach");
	return the_script().attach;
}

void __wrap_bpf_object__destroy_skeleton(struct bpf_object_skeleton *s)
{
	log_call("destroy");
	__real_bpf_object__destroy_skeleton(s);
}

struct perf_buffer *__wrap_perf_buffer__new(int map_fd, size_t page_cnt,
                                            perf_buffer_sample_fn sample_cb,
                                            perf_buffer_lost_fn lost_cb, void *ctx,
                                            const struct perf_buffer_opts *opts)
{
	log_call("perf_buffer__new fd=%d pages=%zu lost=%s ctx=%s opts=%s", map_fd, page_cnt,
	         lost_cb ? "set" : "null", ctx ? "set" : "null", opts ? "set" : "null");
	if (the_script().pbnew_errno) {
		errno = the_script().pbnew_errno;
		return nullptr;
	}
	return reinterpret_cast<perf_buffer *>(new fake_perf_buffer{sample_cb, lost_cb, ctx});
}

int __wrap_perf_buffer__poll(struct perf_buffer *pb, int timeout_ms)
{
	auto *fake = reinterpret_cast<fake_perf_buffer *>(pb);
	size_t n = fake->polls++;
	poll_step step;
	if (n < the_script().polls.size())
		step = the_script().polls[n];
	if (step.wait_ms >= 0) {
		int result = real_wait(step.wait_ms);
		log_call("poll %zu timeout=%d -> %d", n + 1, timeout_ms, result);
		return result;
	}
	log_call("poll %zu timeout=%d -> %d", n + 1, timeout_ms, step.result);
	for (auto &a : step.actions) {
		if (a.kind == 'r') {
			// The sample as the ring hands it over: 4 bytes past 8-byte alignment.
			std::vector<unsigned char> ring(a.record.size() + 16);
			unsigned char *at = ring.data() + 4;
			memcpy(at, a.record.data(), a.record.size());
			fake->sample(fake->ctx, 0, at, (unsigned int)a.record.size() + 4);
		} else if (a.kind == 's') {
			raise(a.signo);
		} else if (fake->lost) {
			fake->lost(fake->ctx, a.cpu, a.lost);
		}
	}
	return step.result;
}

void __wrap_perf_buffer__free(struct perf_buffer *pb)
{
	if (!pb)
		return;
	log_call("perf_buffer__free");
	delete reinterpret_cast<fake_perf_buffer *>(pb);
}

sighandler_t __wrap_signal(int signum, sighandler_t handler)
{
	if (signum == SIGINT && ++sigint_installs == the_script().sigfail) {
		log_call("signal %d fails", signum);
		errno = EINVAL;
		return SIG_ERR;
	}
	log_call("signal %d", signum);
	return __real_signal(signum, handler);
}
}
