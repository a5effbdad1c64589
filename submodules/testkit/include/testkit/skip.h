#pragma once
// How a test case says that it does not run, and why. Each macro is used as
// GoogleTest's GTEST_SKIP() is, with the rest of the reason streamed after it:
//
//     if (testkit::findProgram("websockify").empty())
//         TESTKIT_SKIP_MISSING_TOOL() << "websockify is not installed";
//
// A skipped case passes its program, so the gate (scripts/gate.sh) reads the
// reasons from the tests' output and judges each by the first words these
// macros write:
//   TESTKIT_SKIP_MISSING_TOOL()   a program, package or file that scripts/setup.sh
//                                 installs is not there: the gate fails the run
//   TESTKIT_SKIP_MACHINE_LACKS()  something no package gives is not there (an IPv6
//                                 loopback, a network namespace of our own):
//                                 listed, allowed
//   TESTKIT_SKIP_ON_PURPOSE()     this build or run leaves the case out by design (a
//                                 memory bound AddressSanitizer cannot reach):
//                                 listed, allowed
//   TESTKIT_SKIP_INNER_CASE()     the case runs only inside the process another case
//                                 starts (an X server, a keyring session of its own):
//                                 listed, allowed
// A skip given any other way is of no known kind, and the gate fails the run
// on it.

#include <gtest/gtest.h>

#define TESTKIT_SKIP_MISSING_TOOL() GTEST_SKIP() << "missing tool: "
#define TESTKIT_SKIP_MACHINE_LACKS() GTEST_SKIP() << "machine lacks: "
#define TESTKIT_SKIP_ON_PURPOSE() GTEST_SKIP() << "left out on purpose: "
#define TESTKIT_SKIP_INNER_CASE() GTEST_SKIP() << "runs inside another case: "
