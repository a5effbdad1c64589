#include "dvc_loader.h"

#include "context_registry.h"
#include "entrypoints.h"

#include <freerdp/channels/channels.h>
#include <freerdp/log.h>
#include <freerdp/settings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#define TAG "dvc_loader"

const char DvcLoader::kShimName[] = "kstv_dvc_loader";

namespace {

struct RuntimePlugin;

// What a plug-in loaded at run time sees as its channel manager: the real
// one, with its listeners and channels noted.
struct ManagerView
{
    IWTSVirtualChannelManager iface; // must stay first
    RuntimePlugin *owner;
};

struct ListenerCallback
{
    IWTSListenerCallback iface; // must stay first
    IWTSListenerCallback *inner;
    RuntimePlugin *owner;
};

struct ChannelCallback
{
    IWTSVirtualChannelCallback iface; // must stay first
    IWTSVirtualChannelCallback *inner;
    RuntimePlugin *owner;
    UINT32 channelId;
    std::string channelName;
};

// The entry points handed to a plug-in's DVCPluginEntry, laid out as
// drdynvc's own: the interface, then the channel manager, the arguments and
// the context.
struct EntryBlock
{
    IDRDYNVC_ENTRY_POINTS iface; // must stay first
    IWTSVirtualChannelManager *manager;
    const ADDIN_ARGV *args;
    rdpContext *context;
    RuntimePlugin *owner;
};

struct RuntimePlugin
{
    DvcLoader::Private *loader = nullptr;
    std::string name;
    ADDIN_ARGV *args = nullptr; ///< ours; lives as long as the loader, as the plug-in may read it at any time
    ManagerView view{};
    std::vector<std::pair<std::string, IWTSPlugin *>> registered; ///< what the entry registered
    std::vector<IWTSListener *> listeners;
    std::vector<ListenerCallback *> listenerCallbacks; ///< ours
    std::vector<ChannelCallback *> channels;           ///< open ones; under the loader's channel lock
    bool terminated = false; ///< its plug-ins were told (or must never be told) that they end
};

struct ShimPlugin
{
    IWTSPlugin iface; // must stay first
    DvcLoader::Private *loader;
};

// drdynvc calls the loader's entry with the context alone: the loader is
// found by it. Kept past the program's static end, as a thread left inside
// FreeRDP may still start drdynvc then.
ContextRegistry<DvcLoader::Private> &registry()
{
    static auto *loaders = new ContextRegistry<DvcLoader::Private>;
    return *loaders;
}

// The real manager's channel functions take the channel alone; they are the
// same for every session.
std::atomic<UINT32 (*)(IWTSVirtualChannel *)> g_getChannelId{nullptr};
std::atomic<const char *(*)(IWTSVirtualChannel *)> g_getChannelName{nullptr};

} // namespace

struct DvcLoader::Private
{
    rdpContext *context = nullptr;
    std::atomic<IWTSVirtualChannelManager *> manager{nullptr};
    QStringList connectionPlugins;
    std::vector<RuntimePlugin *> active;  ///< registered, in load order
    std::vector<RuntimePlugin *> retired; ///< unloaded or outlived drdynvc; freed with the loader
    std::mutex channelMutex;

    RuntimePlugin *find(const std::string &name) const
    {
        for (RuntimePlugin *plugin : active)
            for (const auto &entry : plugin->registered)
                if (entry.first == name)
                    return plugin;
        return nullptr;
    }
    void retireAll()
    {
        retired.insert(retired.end(), active.begin(), active.end());
        active.clear();
    }

    // --- the loader's own plug-in ------------------------------------------
    static UINT shimInitialize(IWTSPlugin *plugin, IWTSVirtualChannelManager *manager)
    {
        Private *self = reinterpret_cast<ShimPlugin *>(plugin)->loader;
        self->manager = manager;
        if (manager) {
            g_getChannelId = manager->GetChannelId;
            g_getChannelName = manager->GetChannelName;
        }
        self->connectionPlugins.clear();
        const rdpSettings *settings = self->context ? self->context->settings : nullptr;
        const UINT32 count = settings ? freerdp_settings_get_uint32(settings, FreeRDP_DynamicChannelCount) : 0;
        for (UINT32 i = 0; i < count; ++i) {
            const auto *args =
                static_cast<const ADDIN_ARGV *>(freerdp_settings_get_pointer_array(settings, FreeRDP_DynamicChannelArray, i));
            if (args && args->argc > 0 && std::strcmp(args->argv[0], kShimName) != 0)
                self->connectionPlugins << QString::fromUtf8(args->argv[0]);
        }
        WLog_Print(WLog_Get(TAG), WLOG_DEBUG, "run-time plug-ins can join the session");
        return CHANNEL_RC_OK;
    }
    static UINT shimTerminated(IWTSPlugin *plugin)
    {
        auto *shim = reinterpret_cast<ShimPlugin *>(plugin);
        Private *self = shim->loader;
        // drdynvc ends with its listeners and channels: what was loaded at
        // run time is gone with it (its memory stays until the loader goes).
        self->manager = nullptr;
        self->retireAll();
        std::free(shim);
        return CHANNEL_RC_OK;
    }
    static UINT VCAPITYPE shimEntry(IDRDYNVC_ENTRY_POINTS *points)
    {
        rdpContext *context = points->GetRdpContext ? points->GetRdpContext(points) : nullptr;
        Private *self = registry().find(context);
        if (!self || points->GetPlugin(points, kShimName))
            return CHANNEL_RC_OK;
        auto *shim = static_cast<ShimPlugin *>(std::calloc(1, sizeof(ShimPlugin)));
        if (!shim)
            return CHANNEL_RC_NO_MEMORY;
        shim->iface.Initialize = &shimInitialize;
        shim->iface.Terminated = &shimTerminated;
        shim->loader = self;
        const UINT status = points->RegisterPlugin(points, kShimName, &shim->iface);
        if (status != CHANNEL_RC_OK)
            std::free(shim);
        return status;
    }

    // --- entry points of a run-time load -------------------------------------
    static UINT registerPlugin(IDRDYNVC_ENTRY_POINTS *points, const char *name, IWTSPlugin *plugin)
    {
        RuntimePlugin *owner = reinterpret_cast<EntryBlock *>(points)->owner;
        if (!name || !plugin)
            return ERROR_INTERNAL_ERROR;
        owner->registered.emplace_back(name, plugin);
        WLog_Print(WLog_Get(TAG), WLOG_DEBUG, "register_plugin: num_plugins %zu",
                   owner->loader->active.size() + owner->registered.size());
        return CHANNEL_RC_OK;
    }
    static IWTSPlugin *getPlugin(IDRDYNVC_ENTRY_POINTS *points, const char *name)
    {
        RuntimePlugin *owner = reinterpret_cast<EntryBlock *>(points)->owner;
        if (!name)
            return nullptr;
        for (const auto &entry : owner->registered)
            if (entry.first == name)
                return entry.second;
        RuntimePlugin *other = owner->loader->find(name);
        if (other)
            for (const auto &entry : other->registered)
                if (entry.first == name)
                    return entry.second;
        return nullptr;
    }
    static const ADDIN_ARGV *getPluginData(IDRDYNVC_ENTRY_POINTS *points)
    {
        return reinterpret_cast<EntryBlock *>(points)->args;
    }
    static rdpSettings *getRdpSettings(IDRDYNVC_ENTRY_POINTS *points)
    {
        rdpContext *context = reinterpret_cast<EntryBlock *>(points)->context;
        return context ? context->settings : nullptr;
    }
    static rdpContext *getRdpContext(IDRDYNVC_ENTRY_POINTS *points)
    {
        return reinterpret_cast<EntryBlock *>(points)->context;
    }

    // --- the channel manager as a run-time plug-in sees it ---------------------
    static IWTSVirtualChannelManager *real(IWTSVirtualChannelManager *view)
    {
        return reinterpret_cast<ManagerView *>(view)->owner->loader->manager.load();
    }
    static UINT createListener(IWTSVirtualChannelManager *view, const char *name, ULONG flags,
                               IWTSListenerCallback *callback, IWTSListener **listener)
    {
        RuntimePlugin *owner = reinterpret_cast<ManagerView *>(view)->owner;
        IWTSVirtualChannelManager *manager = real(view);
        if (!manager || !callback)
            return CHANNEL_RC_NOT_CONNECTED;
        auto *wrapper = static_cast<ListenerCallback *>(std::calloc(1, sizeof(ListenerCallback)));
        if (!wrapper)
            return CHANNEL_RC_NO_MEMORY;
        wrapper->iface.OnNewChannelConnection = &onNewChannelConnection;
        wrapper->iface.pInterface = callback->pInterface;
        wrapper->inner = callback;
        wrapper->owner = owner;
        owner->listenerCallbacks.push_back(wrapper);
        IWTSListener *created = nullptr;
        const UINT status = manager->CreateListener(manager, name, flags, &wrapper->iface, &created);
        if (status == CHANNEL_RC_OK && created)
            owner->listeners.push_back(created);
        if (listener)
            *listener = created;
        return status;
    }
    static UINT32 getChannelId(IWTSVirtualChannel *channel)
    {
        const auto get = g_getChannelId.load();
        return get && channel ? get(channel) : 0;
    }
    static IWTSVirtualChannel *findChannelById(IWTSVirtualChannelManager *view, UINT32 id)
    {
        IWTSVirtualChannelManager *manager = real(view);
        return manager ? manager->FindChannelById(manager, id) : nullptr;
    }
    static const char *getChannelName(IWTSVirtualChannel *channel)
    {
        const auto get = g_getChannelName.load();
        return get && channel ? get(channel) : nullptr;
    }
    static UINT destroyListener(IWTSVirtualChannelManager *view, IWTSListener *listener)
    {
        RuntimePlugin *owner = reinterpret_cast<ManagerView *>(view)->owner;
        auto &listeners = owner->listeners;
        const auto it = std::find(listeners.begin(), listeners.end(), listener);
        // A listener already removed by the unload is not removed twice.
        if (it == listeners.end())
            return CHANNEL_RC_OK;
        listeners.erase(it);
        IWTSVirtualChannelManager *manager = real(view);
        return manager && manager->DestroyListener ? manager->DestroyListener(manager, listener) : CHANNEL_RC_OK;
    }

    // --- channels opened by the server on a run-time plug-in's listener --------
    static UINT onNewChannelConnection(IWTSListenerCallback *callback, IWTSVirtualChannel *channel, BYTE *data,
                                       BOOL *accept, IWTSVirtualChannelCallback **channelCallback)
    {
        auto *wrapper = reinterpret_cast<ListenerCallback *>(callback);
        IWTSVirtualChannelCallback *inner = nullptr;
        const UINT status =
            wrapper->inner->OnNewChannelConnection(wrapper->inner, channel, data, accept, &inner);
        if (status != CHANNEL_RC_OK || !accept || !*accept || !inner) {
            if (channelCallback)
                *channelCallback = inner;
            return status;
        }
        auto *noted = new (std::nothrow) ChannelCallback();
        if (!noted) {
            *channelCallback = inner;
            return status;
        }
        noted->iface.OnDataReceived = inner->OnDataReceived ? &onDataReceived : nullptr;
        noted->iface.OnOpen = inner->OnOpen ? &onOpen : nullptr;
        noted->iface.OnClose = &onClose;
        noted->iface.pInterface = inner->pInterface;
        noted->inner = inner;
        noted->owner = wrapper->owner;
        if (IWTSVirtualChannelManager *manager = wrapper->owner->loader->manager.load()) {
            noted->channelId = manager->GetChannelId(channel);
            if (const char *name = manager->GetChannelName(channel))
                noted->channelName = name;
        }
        {
            std::lock_guard<std::mutex> lock(wrapper->owner->loader->channelMutex);
            wrapper->owner->channels.push_back(noted);
        }
        *channelCallback = &noted->iface;
        return status;
    }
    static UINT onDataReceived(IWTSVirtualChannelCallback *callback, wStream *data)
    {
        auto *noted = reinterpret_cast<ChannelCallback *>(callback);
        return noted->inner->OnDataReceived(noted->inner, data);
    }
    static UINT onOpen(IWTSVirtualChannelCallback *callback)
    {
        auto *noted = reinterpret_cast<ChannelCallback *>(callback);
        return noted->inner->OnOpen(noted->inner);
    }
    static UINT onClose(IWTSVirtualChannelCallback *callback)
    {
        auto *noted = reinterpret_cast<ChannelCallback *>(callback);
        {
            std::lock_guard<std::mutex> lock(noted->owner->loader->channelMutex);
            auto &channels = noted->owner->channels;
            channels.erase(std::remove(channels.begin(), channels.end(), noted), channels.end());
        }
        // drdynvc forgets the callback after this call.
        const UINT status = noted->inner->OnClose ? noted->inner->OnClose(noted->inner) : CHANNEL_RC_OK;
        delete noted;
        return status;
    }

    // The plug-ins of a load are told that they end: they stop their work and
    // free themselves. Their channels are closed and their listeners gone by then.
    static void terminate(RuntimePlugin *plugin)
    {
        if (plugin->terminated)
            return;
        plugin->terminated = true;
        for (const auto &entry : plugin->registered)
            if (entry.second && entry.second->Terminated)
                entry.second->Terminated(entry.second);
    }
    static void freePlugin(RuntimePlugin *plugin)
    {
        for (ListenerCallback *callback : plugin->listenerCallbacks)
            std::free(callback);
        freerdp_addin_argv_free(plugin->args);
        delete plugin;
    }
};

DvcLoader::DvcLoader(rdpContext *context) : d(new Private)
{
    d->context = context;
    registry().add(context, d.get());
}

DvcLoader::~DvcLoader()
{
    registry().removeIf(d->context, d.get());
    d->retireAll();
    // drdynvc is gone with the FreeRDP context: what was loaded at run time
    // and is still registered ends now.
    for (RuntimePlugin *plugin : d->retired)
        Private::terminate(plugin);
    for (RuntimePlugin *plugin : d->retired)
        Private::freePlugin(plugin);
}

bool DvcLoader::addShim(rdpSettings *settings)
{
    if (!settings)
        return false;
    if (freerdp_dynamic_channel_collection_find(settings, kShimName))
        return true;
    const char *argv[] = {kShimName};
    ADDIN_ARGV *args = freerdp_addin_argv_new(1, argv);
    if (!args)
        return false;
    if (!freerdp_dynamic_channel_collection_add(settings, args)) {
        freerdp_addin_argv_free(args);
        return false;
    }
    return true;
}

PVIRTUALCHANNELENTRY DvcLoader::shimEntry()
{
    return reinterpret_cast<PVIRTUALCHANNELENTRY>(reinterpret_cast<void *>(&Private::shimEntry));
}

bool DvcLoader::isConnected() const
{
    return d->manager.load() != nullptr;
}

QStringList DvcLoader::runtimePlugins() const
{
    QStringList names;
    for (RuntimePlugin *plugin : d->active)
        names << QString::fromStdString(plugin->name);
    return names;
}

QStringList DvcLoader::connectionPlugins() const
{
    return d->connectionPlugins;
}

int DvcLoader::load(const ADDIN_ARGV *args)
{
    IWTSVirtualChannelManager *manager = d->manager.load();
    if (!manager) {
        WLog_Print(WLog_Get(TAG), WLOG_ERROR, "drdynvc is NULL");
        return 0;
    }
    if (!args || args->argc < 1 || !args->argv[0])
        return 0;
    const char *name = args->argv[0];
    WLog_Print(WLog_Get(TAG), WLOG_INFO, "loading plugin '%s' with params: ", name);
    for (int i = 1; i < args->argc; ++i)
        WLog_Print(WLog_Get(TAG), WLOG_INFO, "\t%s", args->argv[i]);
    if (d->connectionPlugins.contains(QString::fromUtf8(name))) {
        // drdynvc loaded it itself when it started.
        WLog_Print(WLog_Get(TAG), WLOG_INFO, "plugin '%s' was loaded with the connection", name);
        return 1;
    }
    WLog_Print(WLog_Get(TAG), WLOG_INFO, "Loading Dynamic Virtual Channel %s", name);

    auto *plugin = new RuntimePlugin;
    plugin->loader = d.get();
    plugin->name = name;
    plugin->args = freerdp_addin_argv_clone(args);
    plugin->view.owner = plugin;
    plugin->view.iface.CreateListener = &Private::createListener;
    plugin->view.iface.GetChannelId = &Private::getChannelId;
    plugin->view.iface.FindChannelById = &Private::findChannelById;
    plugin->view.iface.GetChannelName = &Private::getChannelName;
    plugin->view.iface.DestroyListener = &Private::destroyListener;
    if (!plugin->args) {
        Private::freePlugin(plugin);
        return 0;
    }

    const PVIRTUALCHANNELENTRY entry = EntryPoints::load_plugin_entry(name);
    UINT status = 1;
    if (entry) {
        EntryBlock block{};
        block.iface.RegisterPlugin = &Private::registerPlugin;
        block.iface.GetPlugin = &Private::getPlugin;
        block.iface.GetPluginData = &Private::getPluginData;
        block.iface.GetRdpSettings = &Private::getRdpSettings;
        block.iface.GetRdpContext = &Private::getRdpContext;
        block.manager = &plugin->view.iface;
        block.args = plugin->args;
        block.context = d->context;
        block.owner = plugin;
        status = reinterpret_cast<PDVC_PLUGIN_ENTRY>(reinterpret_cast<void *>(entry))(&block.iface);
    }
    if (status != CHANNEL_RC_OK) {
        WLog_Print(WLog_Get(TAG), WLOG_ERROR, "cannot load addin '%s' res=%d", name, int(status));
        // A failed entry cleans up after itself.
        plugin->terminated = true;
        d->retired.push_back(plugin);
        return 0;
    }
    IWTSPlugin *registered = nullptr;
    for (const auto &entryPair : plugin->registered)
        if (entryPair.first == name) {
            registered = entryPair.second;
            break;
        }
    if (plugin->registered.empty()) {
        // The entry found the plug-in registered already and added nothing.
        d->retired.push_back(plugin);
        return 1;
    }
    d->active.push_back(plugin);
    if (!registered || !registered->Initialize)
        return 1;
    status = registered->Initialize(registered, &plugin->view.iface);
    if (status != CHANNEL_RC_OK) {
        WLog_Print(WLog_Get(TAG), WLOG_INFO, "cannot initialize plugin '%s' res=%d", name, int(status));
        return 0;
    }
    return 1;
}

int DvcLoader::unload(const char *name)
{
    IWTSVirtualChannelManager *manager = d->manager.load();
    if (!manager) {
        WLog_Print(WLog_Get(TAG), WLOG_ERROR, "drdynvc is NULL");
        return 0;
    }
    if (!name)
        return 0;
    WLog_Print(WLog_Get(TAG), WLOG_INFO, "unloading plugin '%s'", name);
    RuntimePlugin *plugin = d->find(name);
    if (!plugin && d->connectionPlugins.contains(QString::fromUtf8(name))) {
        // drdynvc keeps the plug-ins it loaded itself: this one stays until
        // the session ends, and the next connection goes without it.
        WLog_Print(WLog_Get(TAG), WLOG_INFO, "plugin '%s' was loaded with the connection: it stays until it ends",
                   name);
        return 0;
    }
    if (!plugin) {
        WLog_Print(WLog_Get(TAG), WLOG_ERROR, "cannot find plugin '%s'", name);
        return 0;
    }
    std::vector<std::pair<UINT32, std::string>> open;
    {
        std::lock_guard<std::mutex> lock(d->channelMutex);
        for (ChannelCallback *channel : plugin->channels)
            open.emplace_back(channel->channelId, channel->channelName);
    }
    if (open.empty())
        WLog_Print(WLog_Get(TAG), WLOG_ERROR, "cannot find channel '%s'", name);
    for (const auto &channel : open) {
        IWTSVirtualChannel *found = manager->FindChannelById(manager, channel.first);
        if (!found || !found->Close)
            continue; // closed meanwhile
        // FreeRDP's close sends the close request, calls the callback's OnClose and
        // releases the channel.
        WLog_Print(WLog_Get(TAG), WLOG_INFO, "sending close confirm for '%s'", channel.second.c_str());
        const UINT status = found->Close(found);
        if (status != CHANNEL_RC_OK) {
            WLog_Print(WLog_Get(TAG), WLOG_DEBUG, "error when sending closeRequest for '%s'", channel.second.c_str());
            WLog_Print(WLog_Get(TAG), WLOG_ERROR, "cannot close channel '%s'", name);
            return 0;
        }
    }
    // New channels of that name are refused from now on.
    for (IWTSListener *listener : plugin->listeners)
        if (manager->DestroyListener)
            manager->DestroyListener(manager, listener);
    plugin->listeners.clear();
    d->active.erase(std::remove(d->active.begin(), d->active.end(), plugin), d->active.end());
    d->retired.push_back(plugin);
    // Without this the plug-in would go on working (a camera capturing) and
    // stay allocated until the session ends.
    Private::terminate(plugin);
    return 1;
}
