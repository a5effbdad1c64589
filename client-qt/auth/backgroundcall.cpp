#include "auth/backgroundcall.h"

#include <QCoreApplication>

namespace {

QThreadPool *makePool(int threads)
{
    // Owned by the application: its destruction waits for the calls still running.
    auto *pool = new QThreadPool(QCoreApplication::instance());
    pool->setMaxThreadCount(threads);
    return pool;
}

} // namespace

QThreadPool *BackgroundCall::tokenPool()
{
    static QThreadPool *pool = makePool(1);
    return pool;
}

QThreadPool *BackgroundCall::kerberosPool()
{
    static QThreadPool *pool = makePool(4);
    return pool;
}
