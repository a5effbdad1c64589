// pane-viewer's windows as a user drives them: an X display of their own
// (Xvfb, openbox on it when asked), the X tools run on it, where the viewer
// placed its floating toolbar and the toolbar's menu buttons (it logs both),
// a toolbar menu's entry picked with the keys, and the viewer's question
// boxes answered; each action done once the window is ready for it, and
// once only. Shared by the end-to-end tests of SPICE and RDP sessions.
#ifndef KSTV_VIEWER_DESKTOP_SUPPORT_H
#define KSTV_VIEWER_DESKTOP_SUPPORT_H

#include <testkit/testkit.h>

#include <QFile>
#include <QImage>
#include <QRect>
#include <QRectF>
#include <QSize>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace viewerdesktop {

/** Xvfb on a display of its own, at @p dpi when given (Xvfb's own default is 100); with
 *  @p windowManager, openbox runs on it. */
class Desktop
{
public:
    explicit Desktop(bool windowManager, const std::string &geometry = "1280x1024x24",
                     const std::string &dpi = std::string())
        : m_xvfb(dpi.empty() ? testkit::XServer::xvfb(geometry, m_dir.file("xvfb.log"))
                             : testkit::XServer({"Xvfb", "-screen", "0", geometry, "-dpi", dpi, "-nolisten", "tcp",
                                                 "-noreset"},
                                                m_dir.file("xvfb.log")))
    {
        if (windowManager && m_xvfb.ready())
            m_wm = std::make_unique<testkit::Openbox>(m_xvfb.display(), m_dir.path());
    }
    bool ready() const { return m_xvfb.ready() && (!m_wm || m_wm->ready()); }
    const std::string &name() const { return m_xvfb.display(); }
    std::map<std::string, std::string> env() const { return {{"DISPLAY", name()}}; }
    std::string log() const { return m_xvfb.log() + (m_wm ? m_wm->log() : std::string()); }

    /** Runs an X tool here; what it printed, empty when it failed. */
    std::string run(const std::vector<std::string> &argv) const
    {
        std::string out;
        if (testkit::runProgram(argv, &out, std::chrono::seconds(30), env()) != 0)
            return std::string();
        return out;
    }
    /** The ids of the shown windows titled exactly @p title, in xdotool's order. */
    std::vector<std::string> windows(const std::string &title) const
    {
        return ids(run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
    }
    /** What window @p id shows, captured with import; null when it could not be. */
    QImage picture(const std::string &id) const
    {
        const std::string file = m_dir.file("window.png");
        QFile::remove(QString::fromStdString(file));
        if (run({"import", "-window", id, file}).empty() && !testkit::fileExists(file))
            return QImage();
        return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
    }
    /** Window @p id's size, as xdotool reports it; empty when it cannot. */
    QSize size(const std::string &id) const
    {
        static const std::regex geometry(R"(Geometry: (\d+)x(\d+))");
        const std::string text = run({"xdotool", "getwindowgeometry", id});
        std::smatch m;
        if (!std::regex_search(text, m, geometry))
            return QSize();
        return QSize(std::stoi(m[1]), std::stoi(m[2]));
    }
    /** Window @p id's place on the screen, its frame left out, as xwininfo reports it (xdotool counts
     *  the frame's offset twice); empty when it cannot. */
    QRect geometry(const std::string &id) const
    {
        static const std::regex x(R"(Absolute upper-left X:\s+(-?\d+))"), y(R"(Absolute upper-left Y:\s+(-?\d+))"),
            width(R"(Width:\s+(\d+))"), height(R"(Height:\s+(\d+))");
        const std::string text = run({"xwininfo", "-id", id});
        std::smatch mx, my, mw, mh;
        if (!std::regex_search(text, mx, x) || !std::regex_search(text, my, y) || !std::regex_search(text, mw, width) ||
            !std::regex_search(text, mh, height))
            return QRect();
        return QRect(std::stoi(mx[1]), std::stoi(my[1]), std::stoi(mw[1]), std::stoi(mh[1]));
    }
    /** The frame the window manager put around window @p id (the extents it records on the window,
     *  around geometry()); empty while it has none. */
    QRect frame(const std::string &id) const
    {
        static const std::regex extents(R"(= (\d+), (\d+), (\d+), (\d+))");
        const std::string text = run({"xprop", "-id", id, "_NET_FRAME_EXTENTS"});
        const QRect inside = geometry(id);
        std::smatch m;
        if (!std::regex_search(text, m, extents) || inside.isEmpty())
            return QRect();
        return inside.adjusted(-std::stoi(m[1]), -std::stoi(m[3]), std::stoi(m[2]), std::stoi(m[4]));
    }
    /** The ids of the shown windows of process @p pid (a toolbar menu is one while it is open). */
    std::vector<std::string> windowsOf(int pid) const
    {
        return ids(run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
    }

private:
    static std::vector<std::string> ids(const std::string &lines)
    {
        std::vector<std::string> out;
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                out.push_back(line);
        return out;
    }

    testkit::TempDir m_dir{"kstv-xvfb"};
    testkit::XServer m_xvfb;
    std::unique_ptr<testkit::Openbox> m_wm;
};

/** Where the floating toolbar was last placed, in the window's device pixels, from the viewer's log;
 *  empty before it was placed. */
inline QRect toolbarRect(const std::string &log)
{
    static const std::regex line(
        R"(\[toolbar\] display \d+: at (-?\d+),(-?\d+) size (\d+)x(\d+), device pixel ratio ([0-9.]+))");
    QRect rect;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        const double ratio = std::stod((*it)[5]);
        const QRectF logical(std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4]));
        // Scaled edges are rounded either way by the painter: a pixel more all round.
        rect = QRectF(logical.topLeft() * ratio, logical.size() * ratio).toAlignedRect().adjusted(-1, -1, 1, 1);
    }
    return rect;
}

/** The window x (device pixels) of the centre of the toolbar's menu button @p name ("info",
 *  "keyboard", "settings"...), from the viewer's log; -1 before it was placed. */
inline int buttonCentre(const std::string &log, const std::string &name)
{
    static const std::regex line(
        R"(\[toolbar\] display \d+: at (-?\d+),-?\d+ size \d+x\d+, device pixel ratio ([0-9.]+))");
    const std::regex button(R"(\[toolbar\] display \d+: button )" + name + R"( centre (\d+))");
    double left = 0, ratio = 1;
    int centre = -1;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        left = std::stod((*it)[1]);
        ratio = std::stod((*it)[2]);
    }
    for (std::sregex_iterator it(log.begin(), log.end(), button), end; it != end; ++it)
        centre = std::stoi((*it)[1]);
    return centre < 0 ? -1 : int((left + centre) * ratio);
}

/**
 * Until the viewer, whose log @p log reads, has painted a monitor window and then painted nothing
 * for @p quiet, with its toolbar placed: the guest's picture has arrived and the window has its
 * size. Only paints logged from offset @p paintsFrom on count (those after a reconnection, say). A
 * state to wait for before the window's picture is captured once; false when it never settled
 * within @p timeout.
 */
inline bool waitPaintsSettled(const std::function<std::string()> &log,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60),
                              std::chrono::milliseconds quiet = std::chrono::seconds(2), size_t paintsFrom = 0)
{
    using Clock = std::chrono::steady_clock;
    size_t last = 0;
    Clock::time_point since = Clock::now();
    return testkit::waitUntil([&] {
        const std::string text = log();
        size_t paints = 0;
        for (size_t at = text.find("paintEvent ", paintsFrom); at != std::string::npos; at = text.find("paintEvent ", at + 1))
            ++paints;
        if (paints != last) {
            last = paints;
            since = Clock::now();
        } else if (paints > 0 && !toolbarRect(text).isEmpty() && Clock::now() - since >= quiet) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
    }, timeout);
}

/** Until the viewer's log (read by @p log) says where the toolbar and its menu button @p button
 *  ("info", "keyboard", "settings"...) are: the button's centre in the window's device pixels, with
 *  the toolbar's rectangle in @p toolbar; -1 when it never did within @p timeout. */
inline int waitMenuButton(const std::function<std::string()> &log, const std::string &button, QRect *toolbar,
                          std::chrono::milliseconds timeout)
{
    int x = -1;
    testkit::waitUntil([&] {
        const std::string text = log();
        x = buttonCentre(text, button);
        *toolbar = toolbarRect(text);
        return x >= 0 && !toolbar->isEmpty();
    }, timeout);
    return toolbar->isEmpty() ? -1 : x;
}

/**
 * Opens the toolbar menu of button @p button in @p window (of the viewer process @p pid, whose log
 * @p log reads) with one click, once the toolbar is placed. The menu's window id; empty when no
 * new window of the viewer showed within 10 seconds of the click (the click is not repeated).
 */
inline std::string openToolbarMenu(const Desktop &desktop, const std::string &window, int pid,
                                   const std::function<std::string()> &log, const std::string &button,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    QRect toolbar;
    const int x = waitMenuButton(log, button, &toolbar, timeout);
    if (x < 0)
        return std::string();
    const std::vector<std::string> before = desktop.windowsOf(pid);
    desktop.run({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(toolbar.center().y())});
    desktop.run({"xdotool", "click", "1"});
    std::string menu;
    testkit::waitUntil([&] {
        for (const std::string &id : desktop.windowsOf(pid))
            if (std::find(before.begin(), before.end(), id) == before.end())
                menu = id;
        return !menu.empty();
    }, std::chrono::seconds(10));
    return menu;
}

/** Picks entry @p item (counted from 1) of the open menu with Down and Return. */
inline void chooseMenuEntry(const Desktop &desktop, int item)
{
    for (int i = 0; i < item; ++i)
        desktop.run({"xdotool", "key", "Down"});
    desktop.run({"xdotool", "key", "Return"});
}

/**
 * Opens the toolbar menu of button @p button in @p window (of the viewer process @p pid, whose log
 * @p log reads) with one click once the toolbar is placed, and picks its entry @p item (counted from
 * 1) with Down and Return once the menu shows (keys typed before would go to the guest). Done once:
 * true when @p done then holds within 30 seconds; @p timeout bounds the wait for the toolbar.
 */
inline bool pickMenuEntry(const Desktop &desktop, const std::string &window, int pid,
                          const std::function<std::string()> &log, const std::string &button, int item,
                          const std::function<bool()> &done,
                          std::chrono::milliseconds timeout = std::chrono::seconds(90))
{
    if (openToolbarMenu(desktop, window, pid, log, button, timeout).empty())
        return false;
    chooseMenuEntry(desktop, item);
    return testkit::waitUntil(done, std::chrono::seconds(30));
}

/**
 * Answers the viewer's question box titled @p title, shown over the window @p owner (which may
 * bear the same title), with the keys, once it shows and has the keyboard: Return for its default
 * button, or Tab to the other button and Space. Answered once: true when @p done then holds within
 * 30 seconds; @p timeout bounds the wait for the box.
 */
inline bool answerQuestion(const Desktop &desktop, const std::string &title, const std::string &owner,
                           bool otherButton, const std::function<bool()> &done,
                           std::chrono::milliseconds timeout = std::chrono::seconds(90))
{
    std::string box;
    testkit::waitUntil([&] {
        for (const std::string &id : desktop.windows(title))
            if (id != owner)
                box = id;
        return !box.empty();
    }, timeout);
    if (box.empty())
        return false;
    desktop.run({"xdotool", "windowactivate", "--sync", box});
    if (otherButton)
        desktop.run({"xdotool", "key", "Tab", "space"});
    else
        desktop.run({"xdotool", "key", "Return"});
    return testkit::waitUntil(done, std::chrono::seconds(30));
}

} // namespace viewerdesktop

#endif
