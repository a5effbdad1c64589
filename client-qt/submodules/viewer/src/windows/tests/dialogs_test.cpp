// The screenshot saver, the restart window and the clipboard's application
// side (host clipboard, drops) on the offscreen platform.
#include "windows/clipboardmonitor.h"
#include "windows/filecopyprogress.h"
#include "windows/monitorareawidget.h"
#include "windows/screenshotsaver.h"
#include "windows/viewerclipboard.h"

#include "testing/eventwait.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>


namespace {

using kstvtesting::waitFor;

} // namespace

// ---- screenshot saver ------------------------------------------------------------

namespace {

QString storedFolder()
{
    QSettings ini(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"), QStringLiteral("Kestravon Viewer"));
    return ini.value(QStringLiteral("Screenshot/Dir")).toString();
}

void storeFolder(const QString &folder)
{
    QSettings ini(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"), QStringLiteral("Kestravon Viewer"));
    ini.setValue(QStringLiteral("Screenshot/Dir"), folder);
}

QImage picture()
{
    QImage image(97, 61, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); y++)
        for (int x = 0; x < image.width(); x++)
            image.setPixel(x, y, qRgba(x * 3, y * 4, (x * y) & 0xff, 255));
    return image;
}

} // namespace

TEST(ScreenshotSaver, WritesAPngThatReadsBackEqual)
{
    QTemporaryDir dir;
    storeFolder(dir.path());
    const QImage image = picture();
    struct Case {
        const char *typed;
        const char *written;
    } cases[] = {
        {"shot", "shot.png"},
        {"loud.PNG", "loud.PNG"},
        {"double.png.png", "double.png.png"},
        {"dotted.jpg", "dotted.jpg.png"},
    };
    for (const Case &c : cases) {
        QString initial, caption, filter;
        const QString path = ScreenshotSaver::save(
            QStringLiteral("host"), image, nullptr,
            [&](QWidget *, const QString &cap, const QString &init, const QString &filt) {
                caption = cap, initial = init, filter = filt;
                return dir.filePath(QLatin1String(c.typed));
            });
        EXPECT_EQ(path, dir.filePath(QLatin1String(c.written))) << c.typed;
        const QImage back(path, "PNG");
        ASSERT_FALSE(back.isNull()) << c.typed;
        EXPECT_EQ(back.convertToFormat(QImage::Format_ARGB32), image) << c.typed;
        EXPECT_EQ(caption, QStringLiteral("Save Image to"));
        EXPECT_EQ(filter, QStringLiteral("Images (*.png)"));
        EXPECT_TRUE(initial.startsWith(dir.filePath(QStringLiteral("Kestravon_Viewer_")))) << initial.toStdString();
        EXPECT_EQ(initial.size(), dir.filePath(QStringLiteral("Kestravon_Viewer_yyyy-MM-dd-hh-mm-ss")).size());
    }
}

TEST(ScreenshotSaver, RemembersTheFolderUsedLast)
{
    QTemporaryDir first, second;
    const QImage image = picture();
    auto saveAs = [&](const QString &path, QString *initial = nullptr) {
        return ScreenshotSaver::save(QString(), image, nullptr, [&](QWidget *, const QString &, const QString &init, const QString &) {
            if (initial)
                *initial = init;
            return path;
        });
    };

    // A remembered folder that is gone: the pictures folder, written back.
    storeFolder(first.filePath(QStringLiteral("gone")));
    QString initial;
    saveAs(QString(), &initial);
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    EXPECT_EQ(QFileInfo(initial).absolutePath(), QDir(pictures).absolutePath());
    EXPECT_EQ(storedFolder(), pictures);

    // Cancelled: nothing written, nothing remembered.
    EXPECT_TRUE(saveAs(QString()).isEmpty());
    EXPECT_EQ(storedFolder(), pictures);

    EXPECT_FALSE(saveAs(first.filePath(QStringLiteral("a"))).isEmpty());
    EXPECT_EQ(storedFolder(), first.path()) << "another folder is kept for the next time";
    saveAs(first.filePath(QStringLiteral("b")), &initial);
    EXPECT_EQ(QFileInfo(initial).absolutePath(), first.path());
    EXPECT_EQ(storedFolder(), first.path());

    // A folder that does not exist: not remembered, and the write fails.
    EXPECT_TRUE(saveAs(second.filePath(QStringLiteral("missing/c"))).isEmpty());
    EXPECT_EQ(storedFolder(), first.path());
    EXPECT_FALSE(QFileInfo::exists(second.filePath(QStringLiteral("missing/c.png"))));
}

TEST(ScreenshotSaver, AMonitorWindowSavesItsWholeDisplayThroughTheFileDialog)
{
    QTemporaryDir dir;
    storeFolder(dir.path());
    const QImage display = picture();
    MonitorAreaWidget widget(display);
    widget.setMonitorArea(QRect(10, 10, 20, 20));  // the window shows a part; the whole display is saved
    const QString typed = dir.filePath(QStringLiteral("from-window"));
    QString caption;
    QTimer::singleShot(0, [&] {
        waitFor([] { return qobject_cast<QFileDialog *>(QApplication::activeModalWidget()) != nullptr; }, 5000);
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            caption = dialog->windowTitle();
            dialog->selectFile(typed);
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        }
    });
    widget.getScreenshot(QStringLiteral("host"));
    EXPECT_EQ(caption, QStringLiteral("Save Image to"));
    const QImage back(typed + QStringLiteral(".png"), "PNG");
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back.convertToFormat(QImage::Format_ARGB32), display);
}

// ---- restart window ----------------------------------------------------------------

TEST(RestartWindow, RefusesToCloseWhileTheRestartRuns)
{
    QPointer<RestartInProgressWidget> window = new RestartInProgressWidget;
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Restart session"));
    EXPECT_EQ(window->size(), QSize(400, 100));
    EXPECT_FALSE(window->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(window->isModal());
    QSignalSpy unplanned(window.data(), &RestartInProgressWidget::unplannedClosing);
    window->setRestartInProgress(true);
    window->show();
    window->close();
    window->close();
    QTest::keyClick(window.data(), Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(unplanned.count(), 2) << "once per attempt; Escape is no attempt";

    window->setRestartInProgress(false);
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull()) << "closed and deleted";
}

TEST(RestartWindow, DotsGoOnAcrossWindows)
{
    auto dots = [](const QString &text) { return text.count(QStringLiteral(" .")); };
    auto *first = new RestartInProgressWidget;
    EXPECT_EQ(first->text(), QStringLiteral("In progress"));
    // The counter is shared by the process: wait for a tick that shows dots.
    ASSERT_TRUE(waitFor([&] { return dots(first->text()) > 0; }, 5000));
    const int reached = dots(first->text());
    EXPECT_EQ(first->text(), QStringLiteral("In progress") + QStringLiteral(" .").repeated(reached));
    delete first;

    RestartInProgressWidget second;
    ASSERT_TRUE(waitFor([&] { return dots(second.text()) > 0; }, 5000));
    EXPECT_EQ(dots(second.text()), reached == 3 ? 1 : reached + 1) << "the second window goes on where the first stopped";
}

// ---- clipboard: host side and drops -------------------------------------------------------

TEST(ClipboardMonitor, RelaysChangesOfTheClipboard)
{
    ClipboardMonitor monitor;
    QSignalSpy changed(&monitor, &ClipboardMonitor::clipboardChanged);
    QGuiApplication::clipboard()->setText(QStringLiteral("one"));
    ASSERT_TRUE(waitFor([&] { return changed.count() >= 1; }, 10000));
    monitor.stop();
    QGuiApplication::clipboard()->setText(QStringLiteral("two"));
    EXPECT_TRUE(waitFor([&] { return changed.count() >= 2; }, 10000)) << "stop() does not stop it";
}

TEST(ViewerClipboard, DirectionOfTheSetting)
{
    struct Case {
        const char *text;
        ViewerClipboard::Direction want;
    } cases[] = {
        {"", ViewerClipboard::BothWays},       {"  ", ViewerClipboard::BothWays},
        {"0", ViewerClipboard::NoExchange},    {"1", ViewerClipboard::BothWays},
        {" 2 ", ViewerClipboard::GuestToHost}, {"3", ViewerClipboard::HostToGuest},
        {"4", ViewerClipboard::NoExchange},    {"-1", ViewerClipboard::NoExchange},
        {"yes", ViewerClipboard::NoExchange},  {"1.5", ViewerClipboard::NoExchange},
        {"99999999999", ViewerClipboard::NoExchange},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ViewerClipboard::directionOf(QLatin1String(c.text)), c.want) << '"' << c.text << '"';

    ClipboardSynchronizer model;
    ViewerClipboard::SettingsMap settings;
    settings["kestravon"]["clipboard-size-limit"] = "2";
    settings["kestravon"]["clipboard-filter-restrict"] = "1";
    settings["kestravon"]["clipboard-filter"] = "2, 7";
    ViewerClipboard::applyPolicy(model, settings);
    EXPECT_EQ(model.getTextMaxLen(), 2048);
    EXPECT_FALSE(model.isAllowed(ClipboardSynchronizer::Text));
    EXPECT_TRUE(model.isAllowed(ClipboardSynchronizer::Image));
    ClipboardSynchronizer open;
    ViewerClipboard::applyPolicy(open, ViewerClipboard::SettingsMap());
    EXPECT_TRUE(open.isAllowed(ClipboardSynchronizer::Text)) << "no policy: everything";
}

TEST(ViewerClipboard, GuestDataReachesTheHostClipboard)
{
    ViewerClipboard clipboard([](QWindow *) { return true; });
    QClipboard *host = QGuiApplication::clipboard();
    clipboard.setDataToHostClipboard(QStringLiteral("from guest"), ClipboardSynchronizer::Text);
    EXPECT_EQ(host->text(), QStringLiteral("from guest"));

    QImage image(8, 4, QImage::Format_RGB32);
    image.fill(Qt::green);
    clipboard.setDataToHostClipboard(image, ClipboardSynchronizer::Image);
    EXPECT_EQ(host->image().convertToFormat(QImage::Format_RGB32), image);

    const QList<QUrl> urls{QUrl::fromLocalFile(QStringLiteral("/tmp/a b.txt"))};
    clipboard.setDataToHostClipboard(QVariant::fromValue(urls), ClipboardSynchronizer::Urls);
    ASSERT_NE(host->mimeData(), nullptr);
    EXPECT_EQ(host->mimeData()->urls(), urls);

    clipboard.setDataToHostClipboard(QStringLiteral("ignored"), ClipboardSynchronizer::RichText);
    clipboard.setDataToHostClipboard(QStringLiteral("ignored"), ClipboardSynchronizer::Type(9));
    EXPECT_EQ(host->mimeData()->urls(), urls) << "other types are ignored";

    // Guest data handed over whole: taken, and the sender's pointer cleared.
    QMutex mutex;
    QMimeData *handed = new QMimeData;
    handed->setText(QStringLiteral("handed over"));
    clipboard.setMimeDataToHostClipboard(&handed, &mutex);
    EXPECT_EQ(handed, nullptr);
    EXPECT_EQ(host->text(), QStringLiteral("handed over"));
    QMimeData *none = nullptr;
    clipboard.setMimeDataToHostClipboard(&none, nullptr);
    clipboard.setMimeDataToHostClipboard(nullptr, &mutex);
    EXPECT_EQ(host->text(), QStringLiteral("handed over")) << "nothing handed: unchanged";
    EXPECT_TRUE(mutex.try_lock()) << "the lock is given back";
    mutex.unlock();

    // The host clipboard as the guest would be offered it.
    host->setText(QStringLiteral("host text"));
    QSignalSpy required(&clipboard, &ViewerClipboard::guestClipboardChangingRequired);
    clipboard.changeGuestClipboard();
    ASSERT_EQ(required.count(), 1);
    const auto data = required.at(0).at(0).value<ClipboardSynchronizer::MimeData>();
    EXPECT_EQ(data.value(ClipboardSynchronizer::Text).toString(), QStringLiteral("host text"));
}

TEST(ViewerClipboard, DroppedTextBecomesTheGuestClipboard)
{
    ViewerClipboard clipboard([](QWindow *) { return true; });
    QImage image(100, 100, QImage::Format_RGB32);
    MonitorAreaWidget widget(image);
    QObject::connect(&widget, &MonitorAreaWidget::textDropped, &clipboard, &ViewerClipboard::dragText);
    QObject::connect(&widget, &MonitorAreaWidget::urlListDropped, &clipboard, &ViewerClipboard::dragUrls);
    QStringList order;
    QObject::connect(&clipboard, &ViewerClipboard::hostDataChanged, [&] { order << "host-changed"; });
    QObject::connect(&clipboard, &ViewerClipboard::guestClipboardChangingRequired,
                     [&](ClipboardSynchronizer::MimeData data) {
                         order << "offer:" + data.value(ClipboardSynchronizer::Text).toString() + ":" +
                                      QString::number(data.size());
                     });
    QSignalSpy copies(&clipboard, &ViewerClipboard::fileCopyStarted);

    widget.show();
    QMimeData mime;
    mime.setText(QStringLiteral("dropped words"));
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &drop);
    EXPECT_EQ(order, QStringList({"host-changed", "offer:dropped words:1"}));

    // Files without a SPICE main channel: nothing to copy them with.
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/x"))});
    QDropEvent fileDrop(QPointF(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &fileDrop);
    clipboard.dragUrls({});
    EXPECT_EQ(copies.count(), 0);
    EXPECT_EQ(order.size(), 2);
}

TEST(ViewerWindows, RussianTextsComeFromTheViewersCatalogue)
{
    QTranslator russian;
    ASSERT_TRUE(russian.load(QStringLiteral("remote_viewer_ru"), QStringLiteral(":/localizations")));
    QCoreApplication::installTranslator(&russian);
    RestartInProgressWidget restart;
    EXPECT_EQ(restart.windowTitle(), QStringLiteral("Перезапуск сеанса"));
    EXPECT_EQ(restart.text(), QStringLiteral("Выполняется"));
    FileCopyProgress progress;
    EXPECT_EQ(progress.labelText(), QStringLiteral("Копирование файлов ..."));
    EXPECT_EQ(QCoreApplication::translate("ScreenshotSaver", "Save Image to"), QStringLiteral("Сохранить изображение в"));
    EXPECT_EQ(QCoreApplication::translate("VM_State_Widget", "Session statistics"), QStringLiteral("Статистика сеанса"));
    EXPECT_EQ(QCoreApplication::translate("VmDisplayWidget", "Monitors"), QStringLiteral("Мониторы"));
    QCoreApplication::removeTranslator(&russian);
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("HOME", home.path().toUtf8());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home.path());
    QApplication app(argc, argv);
    qRegisterMetaType<ClipboardSynchronizer::Type>("ClipboardSynchronizer::Type");
    qRegisterMetaType<ClipboardSynchronizer::MimeData>("ClipboardSynchronizer::MimeData");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
