// Dynamic-channel plug-ins of the RDP session driven by the application: the
// camera switched on and off loads and unloads the webcam plug-in
// ("kstv_streamer") in the running session.
#include "application/viewerapplication.h"

#include "cameramanager.h"

#include <liblog/log.hpp>

void ViewerApplication::wireRdpPlugins()
{
    if (m_cameraManager == nullptr || m_rdpPluginConnection)
        return;
    m_rdpPluginConnection = connect(m_cameraManager, &CameraManager::rdpPluginChangeState, this,
                                    [this](bool enable, QVector<QString> &args) {
                                        if (!rdpRunning)
                                            return;
                                        const QString name = QStringLiteral("kstv_streamer");
                                        KSTV_LOG(LOG_INFO, "webcam plug-in %s\n", enable ? "on" : "off");
                                        if (enable)
                                            parts.rdp->loadPlugin(name, args);
                                        else
                                            parts.rdp->unloadPlugin(name);
                                    });
}
