#pragma once

// Dynamic-channel plug-ins loaded into and unloaded from a running session.
//
// FreeRDP's drdynvc channel loads its plug-ins when it starts and keeps its
// channel manager to itself. The loader therefore joins every session as a
// small plug-in of its own ("kstv_dvc_loader", served by the viewer's add-in
// provider), which receives the channel manager through the plug-in
// interface. A plug-in loaded later gets entry points of the loader's own and
// is initialised with a view of that manager that notes the listeners it
// creates and the channels the server opens on them, so that unloading can
// close those channels (FreeRDP sends the close request), remove the
// listeners and end the plug-in (its Terminated).
//
// Loading and unloading run on the engine's (FreeRDP's) thread, which is
// also the thread on which drdynvc ends; the notes of opened channels are
// kept under a lock of their own, since drdynvc reports them on its thread.

#include <freerdp/addin.h>
#include <freerdp/dvc.h>
#include <freerdp/freerdp.h>

#include <QString>
#include <QStringList>

#include <memory>

class DvcLoader
{
public:
    /** The name under which the loader joins a session's dynamic channels. */
    static const char kShimName[];

    explicit DvcLoader(rdpContext *context);
    ~DvcLoader();

    /** Adds the loader's own plug-in to @p settings, so that it starts with drdynvc. */
    static bool addShim(rdpSettings *settings);
    /** The loader's plug-in entry (what the add-in provider returns for kShimName). */
    static PVIRTUALCHANNELENTRY shimEntry();

    /** Whether drdynvc runs with the loader in it (its channel manager is known). */
    bool isConnected() const;
    /** Loads and initialises @p args->argv[0]; the loader keeps a copy of @p args for the
     *  plug-in. 1 on success, 0 on failure (logged). */
    int load(const ADDIN_ARGV *args);
    /** Closes the channels of plug-in @p name, removes its listeners and ends it:
     *  1 when removed, 0 otherwise. */
    int unload(const char *name);
    /** Plug-ins loaded through the loader and still registered. */
    QStringList runtimePlugins() const;
    /** Plug-ins drdynvc itself loaded when it started. */
    QStringList connectionPlugins() const;

    struct Private;

private:
    std::unique_ptr<Private> d;
};
