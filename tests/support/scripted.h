// Runs a tracer built against the scripted libbpf fake (see fake_libbpf.cpp)
// and reads back the calls it made.
#pragma once

#include "process.h"

#include <string>
#include <vector>

struct scripted_run {
	process_result result;
	std::vector<std::string> calls; // the fake's log, one call a line
	std::string stdout_text;        // what reached the stdout file
};

// FAKE_LIBBPF=script; extra arguments go to the program's command line.
scripted_run run_scripted(const std::string &binary, const std::string &script,
                          const std::vector<std::string> &args = {});

// The calls named "poll ..." in a run's log.
size_t poll_count(const scripted_run &r);

template <typename T> std::string hex_record(const T &record)
{
	static const char digits[] = "0123456789abcdef";
	const auto *b = reinterpret_cast<const unsigned char *>(&record);
	std::string s;
	for (size_t i = 0; i < sizeof(T); i++) {
		s += digits[b[i] >> 4];
		s += digits[b[i] & 15];
	}
	return s;
}
