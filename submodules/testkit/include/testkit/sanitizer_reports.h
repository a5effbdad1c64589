// The sanitizer reports of a program a test starts: in the sanitizer tree
// they go to a folder of the test's own, where the test reads them back and
// finds its program's reports alone, whatever else runs at the same time.
#ifndef KSTV_TESTKIT_SANITIZER_REPORTS_H
#define KSTV_TESTKIT_SANITIZER_REPORTS_H

#include <testkit/testkit.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSTV_TESTKIT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KSTV_TESTKIT_ASAN 1
#endif

namespace testkit {

// True in the sanitizer tree: the programs are built with AddressSanitizer,
// whose leak checker looks at a program when it ends normally.
#ifdef KSTV_TESTKIT_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A child started with @p options writes what its sanitizers report to the
// files report.<pid> of @p dir (on top of the test's own sanitizer options),
// and its leak checker says that it ran ("Processing thread" lines).
inline void sendSanitizerReportsTo(ChildProcess::Options &options, const std::string &dir)
{
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *inherited = std::getenv(name);
        options.env[name] = std::string(inherited ? inherited : "") + ":log_path=" + dir + "/report:log_exe_name=0";
    }
    const char *lsan = std::getenv("LSAN_OPTIONS");
    options.env["LSAN_OPTIONS"] = std::string(lsan ? lsan : "") + ":log_threads=1";
}

// The reports written to @p dir (its files report*, in the order of their
// names), one after another; empty when there are none.
inline std::string sanitizerReports(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("report", 0) == 0)
                names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string reports;
    for (const std::string &name : names)
        reports += readFile(dir + "/" + name);
    return reports;
}

} // namespace testkit

#endif
