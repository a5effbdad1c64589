#pragma once

// The client side of RemoteApp (the "rail" static channel) on the FreeRDP
// thread: answers the server's handshake and starts the remote program, keeps
// the last known state of every remote window, lets through only windows of
// accepted applications, turns window orders into signals for the RemoteApp
// window manager, sends the client PDUs the manager asks for, and closes the
// connection when the application's last main window is gone.

#include <QHash>
#include <QMargins>
#include <QObject>
#include <QRect>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QVector>

#include <freerdp/client/rail.h>
#include <freerdp/settings.h>
#include <freerdp/window.h>

/** The last received state of one remote window. */
class WindowInfo
{
public:
    WindowInfo();
    ~WindowInfo();
    WindowInfo(const WindowInfo &) = delete;
    WindowInfo &operator=(const WindowInfo &) = delete;

    /** Records the fields that @p info announces; false (and nothing changed) when an argument is missing. */
    bool updateWindowState(const WINDOW_ORDER_INFO *info, const WINDOW_STATE_ORDER *state);
    /** The margins carried by the most recent order; −1 on the sides it did not carry. */
    QMargins resizeMargins() const;
    QRect windowRect() const;
    QString title() const;

    uint32_t windowId = 0;
    uint32_t receivedFieldFlags = 0;
    uint32_t lastFieldFlags = 0;
    WINDOW_STATE_ORDER *state = nullptr; ///< ours: title and rectangle arrays are deep copies
    uint32_t initialStyle = 0;
    uint32_t initialExtendedStyle = 0;
    bool isNew = true;
    bool accepted = false;
    bool announced = false;
    bool isMainWindow = false;
};

class Rail : public QObject
{
    Q_OBJECT
public:
    enum class MoveSizeType {
        None = 0,
        Left = 1,
        Right = 2,
        Top = 3,
        TopLeft = 4,
        TopRight = 5,
        Bottom = 6,
        BottomLeft = 7,
        BottomRight = 8,
        Move = 9,
        KeyMove = 10,
        KeySize = 11,
    };
    Q_ENUM(MoveSizeType)

    /** Neither @p context nor @p settings is owned. The context lives as long as
     *  the channel: releaseChannel() lets go of it when the channel disconnects. */
    Rail(RailClientContext &context, const rdpSettings &settings, QObject *parent = nullptr);
    ~Rail() override;
    /** The channel disconnected (FreeRDP frees its context next): the server's
     *  calls no longer reach the object, nothing more is sent, no close is pending. */
    void releaseChannel();

    // Window orders (FreeRDP thread).
    BOOL windowCreate(const WINDOW_ORDER_INFO *orderInfo, const WINDOW_STATE_ORDER *windowState);
    BOOL windowUpdate(const WINDOW_ORDER_INFO *orderInfo, const WINDOW_STATE_ORDER *windowState);
    void updateWindow(const WINDOW_ORDER_INFO *orderInfo, const WINDOW_STATE_ORDER *windowState);
    BOOL windowDelete(const WINDOW_ORDER_INFO *orderInfo);
    void deleteWindow(const WINDOW_ORDER_INFO *orderInfo);
    BOOL monitoredDesktop(const WINDOW_ORDER_INFO *orderInfo, const MONITORED_DESKTOP_ORDER *desktop);
    BOOL nonMonitoredDesktop(const WINDOW_ORDER_INFO *orderInfo);

    // Client PDUs.
    UINT sendClientSystemCommand(int windowId, ushort command);
    UINT sendClientActivate(int windowId, bool enabled);
    UINT sendClientWindowMove(int windowId, int x, int y, int width, int height);
    UINT sendClientWindowMove(int windowId, const QRect &rect);
    UINT sendClientWindowGeometry(int windowId, const QRect &rect);
    UINT sendClientSystemParamWorkArea(ushort left, ushort top, ushort right, ushort bottom);
    UINT sendAppGetIdRequest(uint windowId);

    QSharedPointer<WindowInfo> createWindowInfo(uint windowId);
    QSharedPointer<WindowInfo> getWindowInfo(uint windowId) const;
    QRect getWindowGeometry(uint windowId) const;
    int mainWindowsCount() const;
    void removeWindowInfo(uint windowId);
    void scheduleCloseConnection(int seconds);
    void cancelCloseConnection();
    void executeCloseConnection();
    bool isCloseScheduled() const { return closeTimer.isActive(); }
    bool isSynchronizeCompleted() const { return synchronizeCompleted; }

    static bool isApplicationAccepted(const QString &applicationId);
    static Qt::WindowFlags styleToWindowFlags(const WINDOW_STATE_ORDER *state);

    // Server PDUs (static: FreeRDP's channel calls them with its context, on the
    // channel's own thread; what touches the windows' records is handed to the Rail's).
    static UINT serverHandshake(RailClientContext *context, const RAIL_HANDSHAKE_ORDER *handshake);
    static UINT serverHandshakeEx(RailClientContext *context, const RAIL_HANDSHAKE_EX_ORDER *handshake);
    static UINT serverExecuteResult(RailClientContext *context, const RAIL_EXEC_RESULT_ORDER *result);
    static UINT serverLocalMoveSize(RailClientContext *context, const RAIL_LOCALMOVESIZE_ORDER *order);
    static UINT serverMinMaxInfo(RailClientContext *context, const RAIL_MINMAXINFO_ORDER *order);
    static UINT serverGetAppidResponse(RailClientContext *context, const RAIL_GET_APPID_RESP_ORDER *response);
    static UINT serverSystemParam(RailClientContext *context, const RAIL_SYSPARAM_ORDER *order);
    static UINT serverLanguageBarInfo(RailClientContext *context, const RAIL_LANGBAR_INFO_ORDER *order);

Q_SIGNALS:
    void closeConnection();
    void executeOkResultRecieved();
    void executeBadResultRecieved();
    void arcBegan();
    void arcCompleted();
    void desktopNonMonitored();
    /** The server's handshake arrived (emitted before the program is asked for). */
    void serverHandshakeReceived();
    void localMoveSizeRecieved(int windowId, bool isMoveSizeStart, int moveSizeType, int posX, int posY);
    void minMaxInfoRecieved(int windowId, int maxWidth, int maxHeight, int maxPosX, int maxPosY, int minTrackWidth,
                            int minTrackHeight, int maxTrackWidth, int maxTrackHeight);
    void windowCreated(int windowId, Qt::WindowFlags windowFlags, uint windowStyle, uint showState, QRect geometry,
                       QMargins resizeMargins);
    void windowUpdated(int windowId, uint showState, QRect geometry, QMargins resizeMargins);
    void windowDeleted(int windowId);
    void windowTitleChanged(int windowId, QString title);
    void windowFlagsChanged(int windowId, Qt::WindowFlags windowFlags, uint windowStyle);
    void windowOwnerIdChanged(int windowId, int ownerWindowId);
    void windowShowStateChanged(int windowId, uint showState);
    void activeWindowIdChanged(int windowId);
    void zOrderChanged(QVector<int> windowIds, bool isSynchronizeCompleted);

private:
    static Rail *fromContext(RailClientContext *context);
    UINT startCommand();
    void onWindowAccepted(const QSharedPointer<WindowInfo> &window);
    /** The server's answer to a window's application request, on the Rail's thread. */
    void takeApplicationId(uint windowId, const QString &name);

    RailClientContext *railContext;
    const rdpSettings *settings;
    bool synchronizeCompleted = false;
    QHash<uint, QSharedPointer<WindowInfo>> windows;
    QTimer closeTimer;
};
