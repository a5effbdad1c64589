// Every test program of this folder binds the stand-in WinNet library in the
// test tree, so that the process-wide password types can read a password.
#include <cstdlib>

namespace {
struct StubEnvironment {
    StubEnvironment()
    {
#ifdef KSTV_STUB_DIR
        setenv("KSTV_SYSTEM_LIBRARY_DIR", KSTV_STUB_DIR "/winnet", 1);
#endif
    }
} stubEnvironment;
} // namespace
