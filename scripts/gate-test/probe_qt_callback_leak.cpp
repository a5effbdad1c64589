// A block lost in a slot that a QTimer calls, inside Qt's event loop; the
// program then ends normally.
#include <QCoreApplication>
#include <QTimer>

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
        QCoreApplication app(argc, argv);
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &app, [&app] {
            lose();
            app.quit();
        });
        timer.start(0);
        status = app.exec();
    }
    scrub();
    return status;
}
