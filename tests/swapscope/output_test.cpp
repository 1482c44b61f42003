// SPDX-License-Identifier: BSD-2-Clause
// swapscope's standard output failing on the running kernel.
#include "kernel.h"

#include <gtest/gtest.h>

TEST(SwapscopeOutput, AFailedWriteIsToldOnceWithItsCodeAsStatus)
{
	if (!running_as_root())
		GTEST_SKIP() << "loading BPF programs needs root";
	ensure_tracefs();
	expect_output_failures_on_the_kernel("swapscope");
}
