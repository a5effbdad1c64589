// The viewer program's dialogs answered as a user answers them: on its X
// display (Xvfb), each window it shows besides the ones the test knows is
// focused and given a key.
#ifndef KSTV_VIEWER_TESTS_BOXANSWER_SUPPORT_H
#define KSTV_VIEWER_TESTS_BOXANSWER_SUPPORT_H

#include <testkit/testkit.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace viewertesting {

/** The visible windows of the program named @p program (its X class name) on the display of @p env. */
inline std::vector<std::string> shownWindows(const std::map<std::string, std::string> &env,
                                             const std::string &program = "pane-viewer")
{
    std::string out;
    testkit::runProgram({"xdotool", "search", "--onlyvisible", "--classname", program}, &out,
                        std::chrono::seconds(30), env);
    std::vector<std::string> ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit))
            ids.push_back(line);
    return ids;
}

inline std::string windowName(const std::map<std::string, std::string> &env, const std::string &window)
{
    std::string out;
    testkit::runProgram({"xdotool", "getwindowname", window}, &out, std::chrono::seconds(30), env);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

/** Focuses @p window and presses @p key (an xdotool key name) in it. */
inline void pressIn(const std::map<std::string, std::string> &env, const std::string &window, const std::string &key)
{
    std::string out;
    testkit::runProgram({"xdotool", "windowfocus", "--sync", window}, &out, std::chrono::seconds(30), env);
    testkit::runProgram({"xdotool", "key", key}, &out, std::chrono::seconds(30), env);
}

/**
 * Waits for @p viewer to end, answering with @p key every window it shows
 * other than @p known (the boxes it asks or tells with), each once: a box
 * that stays after its key is the viewer's to close, not a reason to press
 * again. Returns the exit code (-1 when it did not end in time) and the names
 * of the windows answered, in order, in @p answered. @p program is the X
 * class name of the program's windows.
 */
inline int waitAnsweringBoxes(testkit::ChildProcess &viewer, const std::map<std::string, std::string> &env,
                              std::vector<std::string> *answered, std::chrono::milliseconds timeout,
                              const std::vector<std::string> &known = {}, const std::string &key = "Return",
                              const std::string &program = "pane-viewer")
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + timeout;
    std::vector<std::string> pressed;  // the windows answered
    while (Clock::now() < end) {
        const int code = viewer.wait(std::chrono::milliseconds(100));
        if (code != -1)
            return code;
        for (const std::string &window : shownWindows(env, program)) {
            if (std::find(known.begin(), known.end(), window) != known.end() ||
                std::find(pressed.begin(), pressed.end(), window) != pressed.end())
                continue;
            if (answered != nullptr)
                answered->push_back(windowName(env, window));
            pressIn(env, window, key);
            pressed.push_back(window);
        }
    }
    return -1;
}

} // namespace viewertesting

#endif
