#include "kernel.h"

#include "process.h"

#include <fstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

bool running_as_root()
{
	return geteuid() == 0;
}

bool kernel_has_kprobes()
{
	struct stat st;
	return stat("/sys/bus/event_source/devices/kprobe", &st) == 0;
}

std::string kernel_release()
{
	struct utsname u;
	uname(&u);
	return u.release;
}

std::string world_executable_copy(const std::string &path)
{
	std::string dir = temp_path("tracer-copy");
	mkdir(dir.c_str(), 0755);
	chmod(dir.c_str(), 0755);
	std::string copy = dir + path.substr(path.find_last_of('/'));
	std::ofstream(copy, std::ios::binary) << read_file(path);
	chmod(copy.c_str(), 0755);
	return copy;
}
