// The shared library exports exactly the names of src/orva-client.exports:
// its public interface, nothing of its codecs, marshaller, coroutines or
// logging helpers.
#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> exportList()
{
    std::vector<std::string> names;
    std::istringstream in(testkit::readFile(ORVA_CLIENT_EXPORTS));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            names.push_back(line);
    return names;
}

TEST(SpiceExports, ListIsSortedAndHasNoRepeats)
{
    const std::vector<std::string> names = exportList();
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST(SpiceExports, LibraryExportsExactlyTheList)
{
    if (testkit::findProgram("nm").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "nm missing";
    std::string out;
    ASSERT_EQ(testkit::runProgram({"nm", "-D", "--defined-only", ORVA_CLIENT_LIBRARY}, &out), 0) << out;
    std::set<std::string> exported;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name))
            continue;
        exported.insert(name.substr(0, name.find('@')));
    }
    const std::vector<std::string> list = exportList();
    const std::set<std::string> expected(list.begin(), list.end());
    std::vector<std::string> extra, missing;
    std::set_difference(exported.begin(), exported.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    std::set_difference(expected.begin(), expected.end(), exported.begin(), exported.end(), std::back_inserter(missing));
    std::string extraText, missingText;
    for (const std::string &n : extra)
        extraText += n + " ";
    for (const std::string &n : missing)
        missingText += n + " ";
    EXPECT_TRUE(extra.empty()) << "exported but not in the list: " << extraText;
    EXPECT_TRUE(missing.empty()) << "in the list but not exported: " << missingText;
}

} // namespace
