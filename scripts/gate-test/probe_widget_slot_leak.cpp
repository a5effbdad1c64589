// A block lost in a button's slot, the button clicked as the window system
// delivers a click (Qt Gui, then Qt Widgets, then the signal); the program
// then ends normally.
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cstdlib>
#include <cstring>

namespace {

void *volatile held;

__attribute__((noinline)) void lose()
{
    held = std::malloc(4096);
    std::memset(held, 1, 4096);
    held = nullptr;
}

// Clears the stack below the caller, so that no copy of the lost block's
// address is left there (the event loop's frames were deep) for the leak
// checker to take as a reference.
__attribute__((noinline)) void scrub()
{
    volatile char area[65536];
    for (size_t i = 0; i < sizeof area; i++)
        area[i] = 0;
}

} // namespace

int main(int argc, char **argv)
{
    int status = 0;
    {
        QApplication app(argc, argv);
        QPushButton button(QStringLiteral("Leak"));
        button.resize(120, 40);
        bool clicked = false;
        QObject::connect(&button, &QPushButton::clicked, &app, [&app, &clicked] {
            clicked = true;
            lose();
            app.quit();
        });
        button.show();
        // The click goes to the button's window once the event loop runs.
        QTimer::singleShot(0, &button, [&button] {
            QTest::mouseClick(button.windowHandle(), Qt::LeftButton, Qt::NoModifier,
                              QPoint(button.width() / 2, button.height() / 2));
        });
        status = app.exec();
        if (!clicked)
            status = 3;
    }
    scrub();
    return status;
}
