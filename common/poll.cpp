#include "poll.h"

#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

volatile sig_atomic_t stop_signal_seen = 0;

void begin_polling()
{
	stop_signal_seen = 0;
}

bool poll_ends_loop(int result, int *err)
{
	if (result == -EINTR) {
		*err = 0;
		return true;
	}
	if (result < 0) {
		printf("Error polling perf buffer: %d\n", result);
		*err = result;
		return true;
	}
	*err = 0;
	return stop_signal_seen != 0;
}

int install_sig_int()
{
	if (signal(SIGINT, sig_int) == SIG_ERR) {
		fprintf(stderr, "can't set signal handler: %s\n", strerror(errno));
		return -1;
	}
	return 0;
}

struct perf_buffer *open_perf_buffer(const struct bpf_map *perf, perf_buffer_sample_fn sample_fn)
{
	struct perf_buffer *pb =
	    perf_buffer__new(bpf_map__fd(perf), 8, sample_fn, nullptr, nullptr, nullptr);
	if (!pb || libbpf_get_error(pb)) {
		fprintf(stderr, "Failed to create perf buffer\n");
		return nullptr;
	}
	return pb;
}
