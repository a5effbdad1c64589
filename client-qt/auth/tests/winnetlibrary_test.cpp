// The WinNet binding against stand-in libraries built in the test tree, and
// the password types on top of it.
#include "auth/passtypewrapper.h"
#include "auth/winnetlibrary.h"
#include "core/localization.h"

#include "tasks/tests/taskrequesttesting.h"

#include <platform/library.h>

#include <QDir>
#include <QFile>
#include <QSettings>

#include <unistd.h>

using taskrequesttesting::LogFile;

namespace {

const QString kStubs = QStringLiteral(KSTV_STUB_DIR);

QString stubDir(const char *name)
{
    return kStubs + QLatin1Char('/') + QLatin1String(name);
}

/** The stand-in's own record of its last call (same library, same state). */
struct StubProbe {
    platform_library *lib;
    StubProbe() : lib(platform_library_open(QFile::encodeName(stubDir("winnet") + "/libaccnetsb.so").constData())) {}
    ~StubProbe() { platform_library_close(lib); }
    template <class F>
    F fn(const char *name) { return reinterpret_cast<F>(platform_library_symbol(lib, name)); }
    QByteArray domain() { return fn<const char *(*)()>("stub_last_domain")(); }
    QByteArray user() { return fn<const char *(*)()>("stub_last_user")(); }
    QByteArray keyboard() { return fn<const char *(*)()>("stub_last_keyboard")(); }
    bool keyboardNull() { return fn<int (*)()>("stub_last_keyboard_null")(); }
    bool keyboardPadded() { return fn<int (*)()>("stub_last_keyboard_padded")(); }
    bool outZeroed() { return fn<int (*)()>("stub_last_out_zeroed")(); }
    int calls() { return fn<int (*)()>("stub_calls")(); }
};

class WinNet : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogFile::instance().mark();
        ASSERT_TRUE(m_empty.isValid());
    }
    QString log() const { return LogFile::instance().text(); }
    QTemporaryDir m_empty;
};

TEST_F(WinNet, AbsentLibraryIsNotLoadedAndReadsNothing)
{
    WinNetLibrary lib(m_empty.path(), m_empty.path());
    EXPECT_FALSE(lib.isLoaded());
    EXPECT_FALSE(lib.isVitaminInstalled());
    const QString path = m_empty.path() + "/libaccnetsb.so";
    EXPECT_TRUE(log().contains(QStringLiteral("Winnet library \"%1\" did not found").arg(path))) << log().toStdString();
    EXPECT_TRUE(log().contains("VitaminFreeRDP library is not installed"));

    QByteArray out("untouched");
    EXPECT_EQ(lib.readDomainPassword("user", "dom", "typed", out, false), 11);
    EXPECT_EQ(out, QByteArray("untouched"));
    EXPECT_TRUE(log().contains("WinNet library did not loaded"));
}

TEST_F(WinNet, BoundEntryGetsZeroFilledBuffersOfTheContractSizes)
{
    WinNetLibrary lib(stubDir("winnet"), m_empty.path());
    ASSERT_TRUE(lib.isLoaded()) << log().toStdString();
    EXPECT_TRUE(log().contains("Found Winnet library at"));
    EXPECT_TRUE(log().contains("Winnet library version cannot be determinated, error code"));
    EXPECT_TRUE(log().contains("Found Winnet library with undefined version"));

    StubProbe probe;
    ASSERT_NE(probe.lib, nullptr);
    QByteArray out;
    EXPECT_EQ(lib.readDomainPassword("alice", "corp.example", "abc", out, false), 0);
    EXPECT_EQ(out, QByteArray("tmabc"));
    EXPECT_EQ(probe.domain(), QByteArray("corp.example"));
    EXPECT_EQ(probe.user(), QByteArray("alice"));
    EXPECT_EQ(probe.keyboard(), QByteArray("abc"));
    EXPECT_FALSE(probe.keyboardNull());
    EXPECT_TRUE(probe.keyboardPadded()) << "the keyboard buffer holds at least 14 zero-filled bytes";
    EXPECT_TRUE(probe.outZeroed());

    // An empty keyboard part is an empty buffer, not a missing one; omitting passes null.
    EXPECT_EQ(lib.readDomainPassword("alice", "d", "", out, false), 0);
    EXPECT_FALSE(probe.keyboardNull());
    EXPECT_TRUE(probe.keyboardPadded());
    EXPECT_EQ(out, QByteArray("tm"));
    EXPECT_EQ(lib.readDomainPassword("alice", "d", "x", out, true), 0);
    EXPECT_TRUE(probe.keyboardNull());

    // A device password longer than the output buffer comes back cut to 13 characters.
    EXPECT_EQ(lib.readDomainPassword("long", "d", "", out, false), 0);
    EXPECT_EQ(out, QByteArray("ABCDEFGHIJKLM"));

    lib.unload();
    EXPECT_FALSE(lib.isLoaded());
    const int before = probe.calls();
    EXPECT_EQ(lib.readDomainPassword("alice", "d", "", out, false), 11);
    EXPECT_EQ(probe.calls(), before);
}

TEST_F(WinNet, RawStatusBecomesCodeAndText)
{
    struct Case {
        int raw;
        int code;
        const char *text;
    };
    const Case cases[] = {
        {1, 1, "User or Domain is invalid"}, {2, 10, "General error"},
        {3, 2, "TM USB reader not found"},   {4, 3, "Reading TM error"},
        {5, 5, "TM not intended for work with WinNet"}, {6, 6, "Password not found on TM"},
        {7, 10, "General error"},            {9, 10, "General error"},
        {-1, 10, "General error"},
    };
    WinNetLibrary lib(stubDir("winnet"), m_empty.path());
    ASSERT_TRUE(lib.isLoaded());
    for (const Case &c : cases) {
        LogFile::instance().mark();
        QByteArray out("kept?");
        const QByteArray user = "status-" + QByteArray::number(c.raw);
        EXPECT_EQ(lib.readDomainPassword(user, "d", "", out, false), c.code) << c.raw;
        EXPECT_EQ(WinNetLibrary::resultFromRaw(c.raw), c.code) << c.raw;
        EXPECT_TRUE(log().contains(QStringLiteral("WinNet ReadDomainPassword2 return error: %1").arg(c.text)))
            << c.raw << log().toStdString();
        EXPECT_EQ(out, QByteArray()) << "the output buffer is taken whatever the code";
    }
    EXPECT_EQ(WinNetLibrary::resultFromRaw(0), 0);
}

TEST_F(WinNet, ErrorTexts)
{
    const std::pair<int, const char *> cases[] = {
        {0, "No error"},
        {4, "TM read/write error"},
        {7, "Password unit not found on TM"},
        {8, "Usb device driver not installed in OS"},
        {9, "Function not avaliable for current system"},
        {11, "WinNet library did not loaded"},
        {12, "12 error code unrecognized"},
        {-5, "-5 error code unrecognized"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WinNetLibrary::errorText(c.first), QByteArray(c.second)) << c.first;
    WinNetLibrary lib(m_empty.path(), m_empty.path());
    EXPECT_EQ(lib.setPassword(), 9);
    EXPECT_TRUE(log().contains("setPassword not avaliable for current system"));
}

TEST_F(WinNet, LibraryWithoutEntryIsNotBound)
{
    WinNetLibrary lib(stubDir("noentry"), m_empty.path());
    EXPECT_FALSE(lib.isLoaded());
    EXPECT_TRUE(log().contains("WinNet::ReadDomainPassword2 function not found"));
}

TEST_F(WinNet, VersionComesFromTheLibraryFileName)
{
    const QString versioned = m_empty.path() + "/libaccnetsb.so.2.4.1";
    ASSERT_TRUE(QFile::copy(stubDir("winnet") + "/libaccnetsb.so", versioned));
    ASSERT_TRUE(QFile::link(versioned, m_empty.path() + "/libaccnetsb.so"));
    WinNetLibrary lib(m_empty.path(), m_empty.path());
    EXPECT_TRUE(lib.isLoaded());
    EXPECT_TRUE(log().contains("Found Winnet library version 2.4.1"));
}

TEST_F(WinNet, UnreadableAndBrokenFiles)
{
    // A file that is no library: found, not loadable.
    QFile junk(m_empty.path() + "/libaccnetsb.so");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a library");
    junk.close();
    {
        WinNetLibrary lib(m_empty.path(), m_empty.path());
        EXPECT_FALSE(lib.isLoaded());
        EXPECT_TRUE(log().contains(QStringLiteral("Unable to load WinNet library \"%1\"").arg(junk.fileName())));
    }
    if (geteuid() != 0) { // root reads everything
        LogFile::instance().mark();
        ASSERT_TRUE(junk.setPermissions(QFileDevice::WriteOwner));
        WinNetLibrary lib(m_empty.path(), m_empty.path());
        EXPECT_TRUE(log().contains("User have no permission to read Winnet library"));
    }
}

TEST_F(WinNet, VitaminPluginFromTheSystemIniValue)
{
    QTemporaryDir config;
    QTemporaryDir brokenHome;
    QDir().mkpath(config.path() + "/InfoCrypt");
    const QString ini = config.path() + "/InfoCrypt/VitaminFreeRDP.ini";
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setValue("HomePath", stubDir("vitamin"));
    }
    {
        WinNetLibrary lib(m_empty.path(), config.path());
        EXPECT_TRUE(lib.isVitaminInstalled()) << log().toStdString();
        EXPECT_TRUE(log().contains("Found VitaminFreeRDP library at"));
    }
    QFile junk(brokenHome.path() + "/libVTMChan-client.so");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("junk");
    junk.close();
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setValue("HomePath", brokenHome.path());
    }
    LogFile::instance().mark();
    WinNetLibrary lib(m_empty.path(), config.path());
    EXPECT_FALSE(lib.isVitaminInstalled());
    EXPECT_TRUE(log().contains("Vitamin DVC dll has dependencies problems"));
}

// Password types ---------------------------------------------------------------

TEST_F(WinNet, PasswordTypeNamesByLibraryAndServerVersion)
{
    struct Case {
        bool loaded;
        const char *version;
        int names;
        bool warning;
    };
    const Case cases[] = {
        {true, "5", 3, false},     {true, "5.2", 3, false},  {true, "7.0", 3, false},
        {true, "4.3.1", 1, true},  {true, "", 1, false},
        {false, "5", 1, false},    {false, "4.3.1", 1, false}, {false, "", 1, false},
    };
    PassTypeWrapper withLibrary(stubDir("winnet"), m_empty.path());
    PassTypeWrapper without(m_empty.path(), m_empty.path());
    ASSERT_TRUE(withLibrary.isWinNetLoaded());
    ASSERT_FALSE(without.isWinNetLoaded());
    for (const Case &c : cases) {
        LogFile::instance().mark();
        const QStringList names = (c.loaded ? withLibrary : without).passTypeNames(QString::fromLatin1(c.version));
        ASSERT_EQ(names.size(), c.names) << c.loaded << " " << c.version;
        EXPECT_EQ(names.first(), QStringLiteral("Keyboard Password"));
        if (c.names == 3) {
            EXPECT_EQ(names.at(1), QStringLiteral("Touch Memory Password"));
            EXPECT_EQ(names.at(2), QStringLiteral("Touch Memory Password (Combo)"));
        }
        EXPECT_EQ(log().contains("Use of the WinNET library is only avalible with server version 5 and above"), c.warning)
            << c.loaded << " " << c.version;
    }
}

TEST_F(WinNet, PasswordTypeKeysAndValues)
{
    const std::pair<const char *, int> keys[] = {
        {"Keyboard", 0}, {"TMOnly", 1}, {"TMCombo", 2}, {"Undefined", 3}, {"tmcombo", 3}, {"", 3}};
    for (const auto &k : keys)
        EXPECT_EQ(PassTypeWrapper::passTypeFromKey(QString::fromLatin1(k.first)), k.second) << k.first;
    EXPECT_TRUE(log().contains("FAILED PassTypeWrapper::PassType keyToValue index 0, key tmcombo"));

    LogFile::instance().mark();
    EXPECT_EQ(PassTypeWrapper::passTypeToKey(2), QStringLiteral("TMCombo"));
    EXPECT_EQ(PassTypeWrapper::passTypeToKey(3), QStringLiteral("Undefined"));
    EXPECT_FALSE(log().contains("FAILED"));
    EXPECT_EQ(PassTypeWrapper::passTypeToKey(7), QStringLiteral("Undefined"));
    EXPECT_TRUE(log().contains("FAILED PassTypeWrapper::PassType valueToKey index 0, value 7"));

    const std::pair<int, bool> valid[] = {{-1, false}, {0, true}, {1, true}, {2, true}, {3, false}, {100, false}};
    for (const auto &v : valid)
        EXPECT_EQ(PassTypeWrapper::isValidPassType(v.first), v.second) << v.first;
    EXPECT_EQ(PassTypeWrapper::defaultPassType(), 0);
}

TEST_F(WinNet, ProcessPasswordByType)
{
    PassTypeWrapper without(m_empty.path(), m_empty.path());
    QString out;
    EXPECT_EQ(without.processPassword("alice", "d", "typed", PassTypeWrapper::Keyboard, out), 0);
    EXPECT_EQ(out, QStringLiteral("typed"));
    out = QStringLiteral("kept");
    EXPECT_EQ(without.processPassword("alice", "d", "typed", PassTypeWrapper::TMOnly, out), 11);
    EXPECT_EQ(out, QStringLiteral("kept"));
    EXPECT_TRUE(log().contains("PassTypeWrapper : WinNET library is not loaded"));

    PassTypeWrapper with(stubDir("winnet"), m_empty.path());
    StubProbe probe;
    EXPECT_EQ(with.processPassword("alice", "corp", "typed", PassTypeWrapper::TMOnly, out), 0);
    EXPECT_EQ(probe.keyboard(), QByteArray());
    EXPECT_FALSE(probe.keyboardNull()) << "TMOnly hands an empty keyboard part, not a missing one";
    EXPECT_EQ(out, QStringLiteral("tm"));
    EXPECT_EQ(with.processPassword("alice", "corp", "typed", PassTypeWrapper::TMCombo, out), 0);
    EXPECT_EQ(probe.keyboard(), QByteArray("typed"));
    EXPECT_EQ(out, QStringLiteral("tmtyped"));
    out = QStringLiteral("kept");
    EXPECT_EQ(with.processPassword("status-3", "corp", "typed", PassTypeWrapper::TMCombo, out), 2);
    EXPECT_EQ(out, QStringLiteral("kept"));
    const int calls = probe.calls();
    EXPECT_EQ(with.processPassword("alice", "corp", "typed", PassTypeWrapper::Keyboard, out), 0);
    EXPECT_EQ(probe.calls(), calls) << "the keyboard type never touches the library";
}

TEST_F(WinNet, NamesAndSignInTextsFollowTheLanguage)
{
    ASSERT_TRUE(Localization::instance()->setLanguage("ru"));
    PassTypeWrapper with(stubDir("winnet"), m_empty.path());
    const QStringList names = with.passTypeNames("5");
    EXPECT_EQ(names, (QStringList{QString::fromUtf8("Пароль с клавиатуры"), QString::fromUtf8("Пароль Touch Memory"),
                                  QString::fromUtf8("Пароль Touch Memory (комбинированный)")}));
    EXPECT_EQ(TranslatableText("TaskServerConnect", "Your connection is not secure (http).").translated(),
              QString::fromUtf8("Ваше подключение не защищено (http)."));
    EXPECT_EQ(TranslatableText("TaskServerConnect", "Protocol %1 is not found.",
                               {TranslatableText::fromString("QOVL")}).translated(),
              QString::fromUtf8("Протокол QOVL не найден."));
    ASSERT_TRUE(Localization::instance()->setLanguage("en"));
    EXPECT_EQ(with.passTypeNames("5").first(), "Keyboard Password");
}

TEST_F(WinNet, TheProcessInstanceFindsNoLibraryOnThisSystem)
{
    // No WinNet library is installed on Linux: only the keyboard type is offered.
    qputenv("KSTV_SYSTEM_LIBRARY_DIR", QFile::encodeName(m_empty.path()));
    EXPECT_FALSE(PassTypeWrapper::instance()->isWinNetLoaded());
    EXPECT_EQ(PassTypeWrapper::instance()->passTypeNames("7.0").size(), 1);
}

} // namespace
