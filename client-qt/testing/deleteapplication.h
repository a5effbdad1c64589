// For test programs that make their QApplication on first use (under
// GoogleTest's own main): the application is deleted when the cases end,
// still inside main. Never deleted, or deleted among the exit-time
// destructors, it leaves the font configuration Qt loaded for it unfreed,
// which the leak checker reports.
#ifndef KSTV_CLIENT_TESTING_DELETEAPPLICATION_H
#define KSTV_CLIENT_TESTING_DELETEAPPLICATION_H

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace kstvtesting {

/** Call where the application is made; once is enough, more calls do nothing. */
inline void deleteApplicationWhenTestsEnd()
{
    class DeleteApplication : public ::testing::Environment
    {
        void TearDown() override { delete QCoreApplication::instance(); }
    };
    static const bool added = (::testing::AddGlobalTestEnvironment(new DeleteApplication), true);
    (void)added;
}

} // namespace kstvtesting

#endif
