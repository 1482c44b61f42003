// What the running kernel offers the tracers, so that one driver can decide
// what to expect on this machine and inside the guest.
#pragma once

#include <string>

bool running_as_root();
bool kernel_has_kprobes();
std::string kernel_release();

// A copy of a tracer in a directory every user may enter, for runs that
// drop privileges (a build tree may sit under a private directory).
std::string world_executable_copy(const std::string &path);
