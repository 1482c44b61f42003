#include "poll.h"

#include <cerrno>
#include <cstdio>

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
