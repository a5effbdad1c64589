// The logs of the running test's programs and peers, shown with its failure.
#ifndef KSTV_TESTKIT_LOGTAIL_H
#define KSTV_TESTKIT_LOGTAIL_H

#include <cstddef>
#include <string>

namespace testkit {

// What the programs and peers of the running test said, shown with its
// failure: on the test's first failure (an assertion of the test, or a peer
// stopped by force), the last kLogTailLines lines, at most kLogTailBytes, of
// each log registered while it runs are printed after the failure, under
// their labels, so that a failure read from CI carries the program's and the
// peer's own account. A log registered outside any test (a peer shared by a
// suite) is shown for the failures of every later test. A folder stands for
// every file in it then. A log that is gone or empty by then is passed over.
// Every ChildProcess registers the files its output goes to, and, when its
// options name the user's folders (KSTV_USER_APPDATA, XDG_CONFIG_HOME or
// HOME), the folder where the suite's programs write their logs
// ("<folder>/Zelto/logs"); fixtures register the logs their program or
// peer writes elsewhere.
constexpr int kLogTailLines = 200;
constexpr std::size_t kLogTailBytes = 64 * 1024;
void attachLogTail(const std::string &path, const std::string &label);
// The same for every test from now on, also when called inside a test: the
// log of the test program itself, or of a peer the whole program shares.
void attachLogTailToEveryTest(const std::string &path, const std::string &label);
// Takes a registration back (a file whose text the caller reads itself).
void detachLogTail(const std::string &path);
// The block printed for one log: a heading with `label` and `path`, then its
// last `lines` lines (at most `bytes` of them); empty when the file is gone,
// empty or no regular file. For a folder, the blocks of the files in it.
std::string logTail(const std::string &path, const std::string &label, int lines = kLogTailLines,
                    std::size_t bytes = kLogTailBytes);

} // namespace testkit

#endif
