// Dynamic-channel plug-ins and USB devices added to the session from outside
// FreeRDP's own start-up.
#include "entrypoints.h"

#include "dvc_loader.h"

#include <freerdp/addin.h>
#include <freerdp/log.h>

#include <QCoreApplication>
#include <QFile>
#include <QLibrary>
#include <QThread>

#include <cctype>
#include <cstdlib>
#include <cstring>

#define TAG "EntryPoints"
#define LOADER_TAG "dvc_loader"

namespace {

void freeArgv(ADDIN_ARGV *args)
{
    if (!args)
        return;
    for (int i = 0; i < args->argc; ++i)
        std::free(args->argv[i]);
    std::free(reinterpret_cast<void *>(args->argv));
    std::free(args);
}

} // namespace

PVIRTUALCHANNELENTRY EntryPoints::load_plugin_entry(const char *name)
{
    // The name becomes part of a library's file name: nothing but plain
    // letters, digits, '_' and '-' gets that far.
    if (!name || !RdpUrl::isValidPluginName(QString::fromUtf8(name))) {
        WLog_Print(WLog_Get(LOADER_TAG), WLOG_ERROR, "plugin name refused");
        return nullptr;
    }
    PVIRTUALCHANNELENTRY entry =
        freerdp_load_channel_addin_entry(name, nullptr, nullptr, FREERDP_ADDIN_CHANNEL_DYNAMIC);
    if (entry) {
        WLog_Print(WLog_Get(LOADER_TAG), WLOG_INFO, "Loaded '%s' from standard path", name);
        return entry;
    }
    WLog_Print(WLog_Get(LOADER_TAG), WLOG_WARN, "error loading plugin '%s' from standard path", name);
    const QString path = QCoreApplication::applicationDirPath()
                         + QStringLiteral("/lib%1-client%2").arg(QString::fromUtf8(name), QStringLiteral(".so"));
    if (!QFile::exists(path)) {
        WLog_Print(WLog_Get(LOADER_TAG), WLOG_DEBUG, "cannot find '%s'", path.toUtf8().constData());
        return nullptr;
    }
    QLibrary library(path);
    // Kept loaded: the entry lives in it for the rest of the process.
    library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    entry = reinterpret_cast<PVIRTUALCHANNELENTRY>(library.resolve("DVCPluginEntry"));
    if (entry)
        WLog_Print(WLog_Get(LOADER_TAG), WLOG_INFO, "loaded '%s'", path.toUtf8().constData());
    else
        WLog_Print(WLog_Get(LOADER_TAG), WLOG_WARN, "cannot load '%s'", path.toUtf8().constData());
    return entry;
}

bool EntryPoints::load_plugin(const QString &name, const QVector<QString> &args)
{
    if (!RdpUrl::isValidPluginName(name)) {
        WLog_ERR(TAG, "%s: plugin name refused", "load_plugin");
        return false;
    }
    QList<QByteArray> texts{name.toUtf8()};
    for (const QString &arg : args)
        texts.append(arg.toUtf8());
    auto *argv = static_cast<ADDIN_ARGV *>(std::calloc(1, sizeof(ADDIN_ARGV)));
    if (!argv) {
        WLog_ERR(TAG, "%s: failed to allocate ADDIN_ARGV\n", "load_plugin");
        return false;
    }
    argv->argv = static_cast<char **>(std::calloc(size_t(texts.size()), sizeof(char *)));
    if (!argv->argv) {
        std::free(argv);
        WLog_ERR(TAG, "%s: failed to allocate argv\n", "load_plugin");
        return false;
    }
    for (const QByteArray &text : texts) {
        char *copy = strdup(text.constData());
        if (!copy) {
            freeArgv(argv);
            WLog_ERR(TAG, "%s: failed to duplicate argument\n", "load_plugin");
            return false;
        }
        argv->argv[argv->argc++] = copy;
    }
    // The vector lives while the plug-in is registered: an entry of the same
    // name is replaced and its vector freed only now.
    if (ADDIN_ARGV *previous = loadedPlugins.take(name))
        freeArgv(previous);
    loadedPlugins.insert(name, argv);
    // Every later connection loads it with drdynvc.
    if (rdpSettings *s = settings())
        if (!freerdp_dynamic_channel_collection_find(s, argv->argv[0])) {
            ADDIN_ARGV *copy = freerdp_addin_argv_clone(argv);
            if (copy && !freerdp_dynamic_channel_collection_add(s, copy))
                freerdp_addin_argv_free(copy);
        }
    if (!m_dvc || !m_dvc->isConnected()) {
        WLog_Print(WLog_Get(LOADER_TAG), WLOG_ERROR, "drdynvc is NULL");
        return true;
    }
    // Into the running session on the engine's thread, where drdynvc also
    // ends; the loader keeps a copy of the vector for the plug-in.
    ADDIN_ARGV *copy = freerdp_addin_argv_clone(argv);
    if (!copy)
        return true;
    runOnEngineThread([this, copy] {
        if (m_dvc)
            m_dvc->load(copy);
        freerdp_addin_argv_free(copy);
    });
    return true;
}

void EntryPoints::unload_plugin(const QString &name)
{
    ADDIN_ARGV *argv = loadedPlugins.take(name);
    if (!argv)
        return;
    if (rdpSettings *s = settings())
        freerdp_dynamic_channel_collection_del(s, argv->argv[0]);
    freeArgv(argv);
    if (!m_dvc || !m_dvc->isConnected()) {
        WLog_Print(WLog_Get(LOADER_TAG), WLOG_ERROR, "drdynvc is NULL");
        return;
    }
    const QByteArray utf8 = name.toUtf8();
    runOnEngineThread([this, utf8] {
        if (m_dvc)
            m_dvc->unload(utf8.constData());
    });
}

QStringList EntryPoints::runtimePlugins() const
{
    return m_dvc ? m_dvc->runtimePlugins() : QStringList();
}

void EntryPoints::runOnEngineThread(const std::function<void()> &work)
{
    if (QThread::currentThread() == thread())
        work();
    else
        QMetaObject::invokeMethod(this, work, Qt::QueuedConnection);
}

bool EntryPoints::redirectUsbDevices(const QString &devices)
{
    rdpSettings *s = settings();
    if (!s || devices.isEmpty())
        return false;
    // "VID:PID#VID:PID", as the USB manager writes it: anything else would
    // become another option of the channel.
    for (const QChar c : devices) {
        if (!isxdigit(c.unicode() < 0x80 ? int(c.unicode()) : 0) && c != QLatin1Char(':') && c != QLatin1Char('#')) {
            WLog_ERR(TAG, "redirect USB devices: malformed device list refused");
            return false;
        }
    }
    // FreeRDP 3's channel takes the devices by vendor and product id as
    // "id:VID:PID#VID:PID".
    const QByteArray ids = QByteArrayLiteral("id:") + devices.toLatin1();
    const char *texts[] = {"urbdrc", ids.constData()};
    ADDIN_ARGV *args = freerdp_addin_argv_new(2, texts);
    if (!args)
        return false;
    WLog_INFO(TAG, "redirect USB devices: %s", devices.toLatin1().constData());
    // One device list per connection: a later one replaces the earlier.
    freerdp_dynamic_channel_collection_del(s, "urbdrc");
    if (!freerdp_dynamic_channel_collection_add(s, args)) {
        freerdp_addin_argv_free(args);
        return false;
    }
    return true;
}
