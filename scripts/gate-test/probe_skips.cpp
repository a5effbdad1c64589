// Cases that skip themselves, each kind of reason of testkit/skip.h and one
// given without it. The gate must fail a run on a missing tool and on a
// reason of no known kind, and list the others.
#include <testkit/skip.h>

#include <cstdio>

TEST(AllowedSkips, MachineLacks)
{
    TESTKIT_SKIP_MACHINE_LACKS() << "an IPv6 loopback";
}

TEST(AllowedSkips, OnPurpose)
{
    TESTKIT_SKIP_ON_PURPOSE() << "a memory bound\nthat takes two lines to explain";
}

TEST(AllowedSkips, InnerCase)
{
    TESTKIT_SKIP_INNER_CASE() << "run by AllowedSkips.Outer";
}

TEST(AllowedSkips, Runs)
{
    SUCCEED();
}

// Far more output than ctest keeps of a passing program unless told
// otherwise (a kilobyte), before the skip.
TEST(FaultySkips, MissingToolAfterMuchOutput)
{
    for (int i = 0; i < 20000; i++)
        std::printf("a line of a talkative test, number %d\n", i);
    TESTKIT_SKIP_MISSING_TOOL() << "pcscd is not installed";
}

TEST(FaultySkips, NoKnownKind)
{
    GTEST_SKIP() << "xdotool missing";
}
