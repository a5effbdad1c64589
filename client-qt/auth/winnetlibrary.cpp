#include "auth/winnetlibrary.h"

#include <platform/library.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <liblog/log.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

WinNetLibrary::WinNetLibrary(const QString &libraryDir, const QString &configDir)
    : m_libraryDir(libraryDir.isEmpty() ? QString::fromLocal8Bit(platform_system_library_dir()) : libraryDir),
      m_configDir(configDir.isEmpty() ? QString::fromLocal8Bit(platform_system_config_dir()) : configDir)
{
    load();
    m_vitaminInstalled = checkVitaminInstalled();
}

WinNetLibrary::~WinNetLibrary()
{
    if (m_loaded)
        platform_library_close(m_module);
}

void WinNetLibrary::load()
{
    m_loaded = false;
    m_libraryPath = QDir(m_libraryDir).filePath(QString::fromLatin1(platform_library_file_name("accnetsb")));
    if (!checkLibraryFile(m_libraryPath, "Winnet library"))
        return;
    const QByteArray path = QFile::encodeName(m_libraryPath);
    platform_library *module = platform_library_open(path.constData());
    if (!module) {
        KSTV_LOG(LOG_WARNING, "Unable to load WinNet library \"%s\"\n", path.constData());
        return;
    }
    const QByteArray version = libraryVersion(m_libraryPath);
    if (!version.isEmpty())
        KSTV_LOG(LOG_INFO, "Found Winnet library version %s\n", version.constData());
    else
        KSTV_LOG(LOG_INFO, "Found Winnet library with undefined version\n");
    void *entry = platform_library_symbol(module, "ReadDomainPassword2");
    if (!entry) {
        KSTV_LOG(LOG_ERROR, "WinNet::ReadDomainPassword2 function not found\n");
        platform_library_close(module);
        return;
    }
    m_module = module;
    m_readDomainPassword2 = reinterpret_cast<ReadDomainPassword2>(entry);
    m_loaded = true;
}

bool WinNetLibrary::checkLibraryFile(const QString &path, const char *what)
{
    const QFileInfo info(path);
    const QByteArray p = path.toUtf8();
    if (info.exists() && info.isFile() && info.isReadable()) {
        KSTV_LOG(LOG_INFO, "Found %s at \"%s\"\n", what, p.constData());
        return true;
    }
    if (info.exists() && info.isFile())
        KSTV_LOG(LOG_WARNING, "User have no permission to read %s \"%s\"\n", what, p.constData());
    else
        KSTV_LOG(LOG_WARNING, "%s \"%s\" did not found\n", what, p.constData());
    return false;
}

QByteArray WinNetLibrary::libraryVersion(const QString &path)
{
    // A shared library carries its version in the name it resolves to
    // ("libaccnetsb.so.2.4.1"); a bare ".so" has none.
    const QString real = QFileInfo(path).canonicalFilePath();
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("\\.so\\.(\\d+(?:\\.\\d+)*)$")).match(real);
    if (!m.hasMatch()) {
        KSTV_LOG(LOG_WARNING, "Winnet library version cannot be determinated, error code %lu\n",
                 static_cast<unsigned long>(ENOENT));
        return QByteArray();
    }
    return m.captured(1).toLatin1();
}

int WinNetLibrary::readDomainPassword(const QByteArray &userName, const QByteArray &domainName,
                                      const QByteArray &keyboardPassword, QByteArray &password, bool omitKeyboard)
{
    if (!m_loaded) {
        KSTV_LOG(LOG_ERROR, "WinNet library did not loaded\n");
        return 11;
    }
    std::vector<char> domain(domainName.size() + 1, '\0');
    std::memcpy(domain.data(), domainName.constData(), domainName.size());
    std::vector<char> user(userName.size() + 1, '\0');
    std::memcpy(user.data(), userName.constData(), userName.size());
    std::vector<char> keyboard(std::max(keyboardPassword.size(), 13) + 1, '\0');
    std::memcpy(keyboard.data(), keyboardPassword.constData(), keyboardPassword.size());
    std::vector<char> out(14, '\0');

    const int raw = m_readDomainPassword2(domain.data(), user.data(), omitKeyboard ? nullptr : keyboard.data(),
                                          out.data());
    const int code = resultFromRaw(raw);
    if (code != 0)
        KSTV_LOG(LOG_ERROR, "WinNet ReadDomainPassword2 return error: %s\n", errorText(code).constData());
    out.back() = '\0'; // a library that filled the whole buffer still ends here
    password = QByteArray(out.data());

    // The keyboard part is a password too: wipe the copies before they go.
    std::fill(keyboard.begin(), keyboard.end(), '\0');
    std::fill(out.begin(), out.end(), '\0');
    return code;
}

int WinNetLibrary::setPassword()
{
    KSTV_LOG(LOG_ERROR, "%s not avaliable for current system\n", "setPassword");
    return 9;
}

void WinNetLibrary::unload()
{
    if (!m_loaded)
        return;
    platform_library_close(m_module);
    m_module = nullptr;
    m_readDomainPassword2 = nullptr;
    m_loaded = false;
}

QByteArray WinNetLibrary::errorText(int code)
{
    switch (code) {
    case 0: return "No error";
    case 1: return "User or Domain is invalid";
    case 2: return "TM USB reader not found";
    case 3: return "Reading TM error";
    case 4: return "TM read/write error";
    case 5: return "TM not intended for work with WinNet";
    case 6: return "Password not found on TM";
    case 7: return "Password unit not found on TM";
    case 8: return "Usb device driver not installed in OS";
    case 9: return "Function not avaliable for current system";
    case 10: return "General error";
    case 11: return "WinNet library did not loaded";
    default: return QByteArray::number(code) + " error code unrecognized";
    }
}

int WinNetLibrary::resultFromRaw(int raw)
{
    switch (static_cast<unsigned>(raw)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 10;
    case 3: return 2;
    case 4: return 3;
    case 5: return 5;
    case 6: return 6;
    default: return 10;
    }
}

bool WinNetLibrary::checkVitaminInstalled()
{
    // The machine-wide registry value HKLM\SOFTWARE\InfoCrypt\VitaminFreeRDP\HomePath.
    const QString ini = QDir(m_configDir).filePath(QStringLiteral("InfoCrypt/VitaminFreeRDP.ini"));
    const QString home = QSettings(ini, QSettings::IniFormat).value(QStringLiteral("HomePath")).toString();
    if (home.isEmpty()) {
        KSTV_LOG(LOG_WARNING, "VitaminFreeRDP library is not installed\n");
        return false;
    }
    const QString path = QDir(home).filePath(QString::fromLatin1(platform_library_file_name("VTMChan-client")));
    if (!checkLibraryFile(path, "VitaminFreeRDP library"))
        return false;
    platform_library *plugin = platform_library_open(QFile::encodeName(path).constData());
    if (!plugin) {
        KSTV_LOG(LOG_WARNING, "Vitamin DVC dll has dependencies problems\n");
        return false;
    }
    platform_library_close(plugin);
    return true;
}
