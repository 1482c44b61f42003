// SPDX-License-Identifier: BSD-2-Clause
// Name lookup for the statically linked kernel_tests, which runs in the
// guest's bare initramfs: glibc's resolver loads NSS modules at run time, so
// a static one could not work there and its link draws the linker's warning.
// GoogleTest asks for it only to stream results to a socket
// (--gtest_stream_result_to); these stand-ins, linked with -Wl,--wrap, answer
// that no lookup is possible and keep libc's resolver out of the link.
#include <cerrno>
#include <netdb.h>

extern "C" {
int __wrap_getaddrinfo(const char *, const char *, const struct addrinfo *,
                       struct addrinfo **result)
{
	*result = nullptr;
	errno = ENOSYS;
	return EAI_SYSTEM;
}

void __wrap_freeaddrinfo(struct addrinfo *)
{
}
}
