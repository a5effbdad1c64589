#include "rail.h"

#include <freerdp/log.h>

#include <QThread>

#include <cstdlib>
#include <cstring>

#define TAG "RAIL"

namespace {

constexpr uint32_t kFieldOwner = 0x2;
constexpr uint32_t kFieldTitle = 0x4;
constexpr uint32_t kFieldStyle = 0x8;
constexpr uint32_t kFieldShow = 0x10;
constexpr uint32_t kFieldResizeMarginX = 0x80;
constexpr uint32_t kFieldWndRects = 0x100;
constexpr uint32_t kFieldVisibility = 0x200;
constexpr uint32_t kFieldWndSize = 0x400;
constexpr uint32_t kFieldWndOffset = 0x800;
constexpr uint32_t kFieldVisOffset = 0x1000;
constexpr uint32_t kFieldClientAreaOffset = 0x4000;
constexpr uint32_t kFieldWndClientDelta = 0x8000;
constexpr uint32_t kFieldClientAreaSize = 0x10000;
constexpr uint32_t kFieldResizeMarginY = 0x08000000;
constexpr uint32_t kStateNew = 0x10000000;
// The fields whose change moves or resizes the local window.
constexpr uint32_t kGeometryFields = 0x0801DE80;

constexpr uint32_t kDesktopArcCompleted = 0x4;
constexpr uint32_t kDesktopArcBegan = 0x8;
constexpr uint32_t kDesktopZOrder = 0x10;
constexpr uint32_t kDesktopActiveWnd = 0x20;

constexpr uint32_t kWsPopup = 0x80000000;
constexpr uint32_t kWsSysMenu = 0x00080000;
constexpr uint32_t kWsExTopmost = 0x8;

constexpr UINT kErrorBadConfiguration = 1610;

// Far more windows than one remote application shows at a time.
constexpr int kMaxWindows = 256;

struct StyleName
{
    uint32_t bits;
    const char *name;
};

const StyleName kStyleNames[] = {
    {0x00800000, "WS_BORDER"},      {0x40000000, "WS_CHILD"},        {0x02000000, "WS_CLIPCHILDREN"},
    {0x04000000, "WS_CLIPSIBLINGS"}, {0x08000000, "WS_DISABLED"},    {0x00400000, "WS_DLGFRAME"},
    {0x00020000, "WS_GROUP"},       {0x00100000, "WS_HSCROLL"},      {0x20000000, "WS_ICONIC"},
    {0x01000000, "WS_MAXIMIZE"},    {0x00010000, "WS_MAXIMIZEBOX"},  {0x20000000, "WS_MINIMIZE"},
    {0x00020000, "WS_MINIMIZEBOX"}, {0x80000000, "WS_POPUP"},        {0x00040000, "WS_SIZEBOX"},
    {0x00080000, "WS_SYSMENU"},     {0x00010000, "WS_TABSTOP"},      {0x00040000, "WS_THICKFRAME"},
    {0x10000000, "WS_VISIBLE"},     {0x00200000, "WS_VSCROLL"},
};
const StyleName kStyleCombined[] = {
    {0x00C00000, "WS_CAPTION"}, {0x00CF0000, "WS_OVERLAPPEDWINDOW"}, {0x80880000, "WS_POPUPWINDOW"}};
const StyleName kExStyleNames[] = {
    {0x00000010, "WS_EX_ACCEPTFILES"},   {0x00040000, "WS_EX_APPWINDOW"},      {0x00000200, "WS_EX_CLIENTEDGE"},
    {0x02000000, "WS_EX_COMPOSITED"},    {0x00000400, "WS_EX_CONTEXTHELP"},    {0x00010000, "WS_EX_CONTROLPARENT"},
    {0x00000001, "WS_EX_DLGMODALFRAME"}, {0x00080000, "WS_EX_LAYERED"},        {0x00400000, "WS_EX_LAYOUTRTL"},
    {0x00004000, "WS_EX_LEFTSCROLLBAR"}, {0x00000000, "WS_EX_LTRREADING"},     {0x00000040, "WS_EX_MDICHILD"},
    {0x08000000, "WS_EX_NOACTIVATE"},    {0x00100000, "WS_EX_NOINHERITLAYOUT"}, {0x00000004, "WS_EX_NOPARENTNOTIFY"},
    {0x00001000, "WS_EX_RIGHT"},         {0x00002000, "WS_EX_RTLREADING"},     {0x00020000, "WS_EX_STATICEDGE"},
    {0x00000080, "WS_EX_TOOLWINDOW"},    {0x00000008, "WS_EX_TOPMOST"},        {0x00000020, "WS_EX_TRANSPARENT"},
    {0x00000100, "WS_EX_WINDOWEDGE"},
};
const StyleName kExStyleCombined[] = {{0x00000300, "WS_EX_OVERLAPPEDWINDOW"}, {0x00000188, "WS_EX_PALETTEWINDOW"}};

template <size_t N, size_t M>
QByteArray styleText(uint32_t value, const StyleName (&single)[N], const StyleName (&combined)[M])
{
    QByteArray text("{");
    for (const StyleName &s : single)
        if ((value & s.bits) == s.bits)
            text += ' ' + QByteArray(s.name);
    text += " |";
    for (const StyleName &s : combined)
        if ((value & s.bits) == s.bits)
            text += ' ' + QByteArray(s.name);
    text += " }";
    return text;
}

QString fromUtf16(const BYTE *data, size_t bytes)
{
    if (!data || bytes < 2)
        return QString();
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(data), int(bytes / 2));
}

// Deep copies of the variable parts of a window state; a failed allocation
// leaves the field empty.
bool copyBytes(BYTE **target, UINT16 *length, const BYTE *source, UINT16 sourceLength)
{
    free(*target);
    *target = nullptr;
    *length = 0;
    if (!source || sourceLength == 0)
        return true;
    *target = static_cast<BYTE *>(malloc(sourceLength));
    if (!*target)
        return false;
    memcpy(*target, source, sourceLength);
    *length = sourceLength;
    return true;
}

bool copyRects(RECTANGLE_16 **target, UINT32 *count, const RECTANGLE_16 *source, UINT32 sourceCount)
{
    free(*target);
    *target = nullptr;
    *count = 0;
    if (!source || sourceCount == 0)
        return true;
    *target = static_cast<RECTANGLE_16 *>(calloc(sourceCount, sizeof(RECTANGLE_16)));
    if (!*target)
        return false;
    memcpy(*target, source, sourceCount * sizeof(RECTANGLE_16));
    *count = sourceCount;
    return true;
}

// The client's own window orders carry 16-bit coordinates: a server's
// geometry is kept within that range, so that no sum made from it overflows
// and no local window grows beyond what the protocol can move.
constexpr int kCoordinateMin = -32768;
constexpr int kCoordinateMax = 32767;

int coordinate16(INT32 value)
{
    return qBound(kCoordinateMin, int(value), kCoordinateMax);
}

int extent16(UINT32 value)
{
    return int(qMin(value, UINT32(kCoordinateMax)));
}

} // namespace

// -- WindowInfo ----------------------------------------------------------------------

WindowInfo::WindowInfo() : state(static_cast<WINDOW_STATE_ORDER *>(calloc(1, sizeof(WINDOW_STATE_ORDER))))
{
}

WindowInfo::~WindowInfo()
{
    if (!state)
        return;
    free(state->titleInfo.string);
    free(state->windowRects);
    free(state->visibilityRects);
    free(state);
}

bool WindowInfo::updateWindowState(const WINDOW_ORDER_INFO *info, const WINDOW_STATE_ORDER *s)
{
    if (!state || !info || !s)
        return false;
    const uint32_t f = info->fieldFlags;
    windowId = info->windowId;
    receivedFieldFlags |= f;
    lastFieldFlags = f;
    isNew = (f & kStateNew) != 0;
    if (f & kFieldOwner)
        state->ownerWindowId = s->ownerWindowId;
    if (f & kFieldWndOffset) {
        state->windowOffsetX = s->windowOffsetX;
        state->windowOffsetY = s->windowOffsetY;
    }
    if (f & kFieldWndSize) {
        state->windowWidth = s->windowWidth;
        state->windowHeight = s->windowHeight;
    }
    if (f & kFieldResizeMarginX) {
        state->resizeMarginLeft = s->resizeMarginLeft;
        state->resizeMarginRight = s->resizeMarginRight;
    }
    if (f & kFieldResizeMarginY) {
        state->resizeMarginTop = s->resizeMarginTop;
        state->resizeMarginBottom = s->resizeMarginBottom;
    }
    if (f & kFieldStyle) {
        state->style = s->style;
        state->extendedStyle = s->extendedStyle;
    }
    // An order without the style field (a move, a new title) leaves the style
    // as it was: a popup the server moves stays a popup.
    isMainWindow = (state->style & kWsPopup) == 0;
    if (f & kFieldShow)
        state->showState = s->showState;
    if ((f & kFieldTitle)
        && !copyBytes(&state->titleInfo.string, &state->titleInfo.length, s->titleInfo.string, s->titleInfo.length))
        WLog_DBG(TAG, "%s: titleInfo allocation FAIL", Q_FUNC_INFO);
    if (f & kFieldClientAreaOffset) {
        state->clientOffsetX = s->clientOffsetX;
        state->clientOffsetY = s->clientOffsetY;
    }
    if (f & kFieldClientAreaSize) {
        state->clientAreaWidth = s->clientAreaWidth;
        state->clientAreaHeight = s->clientAreaHeight;
    }
    if (f & kFieldWndClientDelta) {
        state->windowClientDeltaX = s->windowClientDeltaX;
        state->windowClientDeltaY = s->windowClientDeltaY;
    }
    if ((f & kFieldWndRects)
        && !copyRects(&state->windowRects, &state->numWindowRects, s->windowRects, s->numWindowRects))
        WLog_DBG(TAG, "%s: windowRects allocation FAIL", Q_FUNC_INFO);
    if (f & kFieldVisOffset) {
        state->visibleOffsetX = s->visibleOffsetX;
        state->visibleOffsetY = s->visibleOffsetY;
    }
    if ((f & kFieldVisibility)
        && !copyRects(&state->visibilityRects, &state->numVisibilityRects, s->visibilityRects, s->numVisibilityRects))
        WLog_DBG(TAG, "%s: visibilityRects allocation FAIL", Q_FUNC_INFO);
    if ((f & kStateNew) && (f & kFieldStyle)) {
        initialStyle = s->style;
        initialExtendedStyle = s->extendedStyle;
    }
    return true;
}

QMargins WindowInfo::resizeMargins() const
{
    QMargins m(-1, -1, -1, -1);
    if (!state)
        return m;
    if (lastFieldFlags & kFieldResizeMarginX) {
        m.setLeft(extent16(state->resizeMarginLeft));
        m.setRight(extent16(state->resizeMarginRight));
    }
    if (lastFieldFlags & kFieldResizeMarginY) {
        m.setTop(extent16(state->resizeMarginTop));
        m.setBottom(extent16(state->resizeMarginBottom));
    }
    return m;
}

QRect WindowInfo::windowRect() const
{
    if (!state)
        return QRect();
    return QRect(coordinate16(state->windowOffsetX), coordinate16(state->windowOffsetY), extent16(state->windowWidth),
                 extent16(state->windowHeight));
}

QString WindowInfo::title() const
{
    return state ? fromUtf16(state->titleInfo.string, state->titleInfo.length) : QString();
}

// -- Rail ---------------------------------------------------------------------------

Rail::Rail(RailClientContext &context, const rdpSettings &s, QObject *parent)
    : QObject(parent), railContext(&context), settings(&s)
{
    railContext->custom = this;
    railContext->ServerSystemParam = &Rail::serverSystemParam;
    railContext->ServerHandshake = &Rail::serverHandshake;
    railContext->ServerHandshakeEx = &Rail::serverHandshakeEx;
    railContext->ServerLocalMoveSize = &Rail::serverLocalMoveSize;
    railContext->ServerMinMaxInfo = &Rail::serverMinMaxInfo;
    railContext->ServerLanguageBarInfo = &Rail::serverLanguageBarInfo;
    railContext->ServerExecuteResult = &Rail::serverExecuteResult;
    railContext->ServerGetAppIdResponse = &Rail::serverGetAppidResponse;
    closeTimer.setSingleShot(true);
    connect(&closeTimer, &QTimer::timeout, this, &Rail::executeCloseConnection);
}

Rail::~Rail()
{
    windows.clear();
    releaseChannel();
}

void Rail::releaseChannel()
{
    closeTimer.stop();
    if (railContext && railContext->custom == this)
        railContext->custom = nullptr;
    railContext = nullptr;
}

Rail *Rail::fromContext(RailClientContext *context)
{
    return context ? static_cast<Rail *>(context->custom) : nullptr;
}

UINT Rail::serverHandshake(RailClientContext *context, const RAIL_HANDSHAKE_ORDER *)
{
    Rail *self = fromContext(context);
    return self ? self->startCommand() : CHANNEL_RC_NULL_DATA;
}

UINT Rail::serverHandshakeEx(RailClientContext *context, const RAIL_HANDSHAKE_EX_ORDER *)
{
    Rail *self = fromContext(context);
    return self ? self->startCommand() : CHANNEL_RC_NULL_DATA;
}

UINT Rail::startCommand()
{
    Q_EMIT serverHandshakeReceived();
    RAIL_CLIENT_STATUS_ORDER status = {};
    status.flags = 0x2D5;
    if (freerdp_settings_get_bool(settings, FreeRDP_AutoReconnectionEnabled))
        status.flags |= 0x2; // TS_RAIL_CLIENTSTATUS_AUTORECONNECT
    UINT rc = railContext->ClientInformation(railContext, &status);
    if (rc != CHANNEL_RC_OK)
        return rc;

    if (freerdp_settings_get_bool(settings, FreeRDP_RemoteAppLanguageBarSupported)) {
        RAIL_LANGBAR_INFO_ORDER langbar = {};
        langbar.languageBarStatus = 0x8; // TF_SFT_HIDDEN
        rc = railContext->ClientLanguageBarInfo(railContext, &langbar);
        if (rc != CHANNEL_RC_OK && rc != kErrorBadConfiguration)
            return rc;
    }

    RAIL_SYSPARAM_ORDER sysparam = {};
    sysparam.params = 0x8F; // drag full windows, keyboard cues, keyboard preference, button swap, high contrast
    sysparam.dragFullWindows = FALSE;
    sysparam.keyboardCues = FALSE;
    sysparam.keyboardPref = FALSE;
    sysparam.mouseButtonSwap = FALSE;
    sysparam.highContrast.flags = 0x7E;
    sysparam.highContrast.colorSchemeLength = 0;
    sysparam.highContrast.colorScheme.length = 0;
    sysparam.highContrast.colorScheme.string = nullptr;
    rc = railContext->ClientSystemParam(railContext, &sysparam);
    if (rc != CHANNEL_RC_OK)
        return rc;

    RAIL_EXEC_ORDER exec = {};
    exec.flags = 0;
    exec.RemoteApplicationProgram = freerdp_settings_get_string(settings, FreeRDP_RemoteApplicationProgram);
    exec.RemoteApplicationWorkingDir = freerdp_settings_get_string(settings, FreeRDP_ShellWorkingDirectory);
    exec.RemoteApplicationArguments = freerdp_settings_get_string(settings, FreeRDP_RemoteApplicationCmdLine);
    return railContext->ClientExecute(railContext, &exec);
}

UINT Rail::serverExecuteResult(RailClientContext *context, const RAIL_EXEC_RESULT_ORDER *result)
{
    Rail *self = fromContext(context);
    if (!self || !result)
        return CHANNEL_RC_NULL_DATA;
    if (result->execResult == 0)
        Q_EMIT self->executeOkResultRecieved();
    else
        Q_EMIT self->executeBadResultRecieved();
    return CHANNEL_RC_OK;
}

UINT Rail::serverLocalMoveSize(RailClientContext *context, const RAIL_LOCALMOVESIZE_ORDER *order)
{
    Rail *self = fromContext(context);
    if (!self || !order)
        return CHANNEL_RC_NULL_DATA;
    Q_EMIT self->localMoveSizeRecieved(int(order->windowId), order->isMoveSizeStart != 0, int(order->moveSizeType),
                                       int(order->posX), int(order->posY));
    return CHANNEL_RC_OK;
}

UINT Rail::serverMinMaxInfo(RailClientContext *context, const RAIL_MINMAXINFO_ORDER *order)
{
    Rail *self = fromContext(context);
    if (!self || !order)
        return CHANNEL_RC_NULL_DATA;
    Q_EMIT self->minMaxInfoRecieved(int(order->windowId), order->maxWidth, order->maxHeight, order->maxPosX,
                                    order->maxPosY, order->minTrackWidth, order->minTrackHeight,
                                    order->maxTrackWidth, order->maxTrackHeight);
    return CHANNEL_RC_OK;
}

UINT Rail::serverGetAppidResponse(RailClientContext *context, const RAIL_GET_APPID_RESP_ORDER *response)
{
    Rail *self = fromContext(context);
    if (!self || !response)
        return CHANNEL_RC_OK;
    // The id is zero-terminated inside a fixed array; a server that fills the
    // array completely still ends at its size.
    int length = 0;
    const int capacity = int(sizeof(response->applicationId) / sizeof(response->applicationId[0]));
    while (length < capacity && response->applicationId[length] != 0)
        ++length;
    const QString name = QString::fromUtf16(reinterpret_cast<const char16_t *>(response->applicationId), length);
    const uint windowId = response->windowId;
    // FreeRDP reads the channel's PDUs on a thread of its own, while the window
    // orders that create, change and delete the windows' records come on the
    // thread the Rail lives in: the answer is taken there, in order with them.
    if (QThread::currentThread() == self->thread())
        self->takeApplicationId(windowId, name);
    else
        QMetaObject::invokeMethod(self, [self, windowId, name] { self->takeApplicationId(windowId, name); },
                                  Qt::QueuedConnection);
    return CHANNEL_RC_OK;
}

void Rail::takeApplicationId(uint windowId, const QString &name)
{
    QSharedPointer<WindowInfo> window = windows.value(windowId);
    if (!window) {
        WLog_DBG(TAG, "application of window %u answered after the window went", windowId);
        return;
    }
    WLog_INFO(TAG, "check access for application %s (window %u)", name.toUtf8().constData(), windowId);
    window->accepted = isApplicationAccepted(name);
    if (window->accepted) {
        WLog_DBG(TAG, "accept window: %u", windowId);
        onWindowAccepted(window);
    } else {
        WLog_INFO(TAG, "reject RAIL window: %u, from app: %s", windowId, name.toUtf8().constData());
    }
}

UINT Rail::serverSystemParam(RailClientContext *, const RAIL_SYSPARAM_ORDER *)
{
    return CHANNEL_RC_OK;
}

UINT Rail::serverLanguageBarInfo(RailClientContext *, const RAIL_LANGBAR_INFO_ORDER *)
{
    return CHANNEL_RC_OK;
}

bool Rail::isApplicationAccepted(const QString &applicationId)
{
    static const char *const rejected[] = {"rdpinit", "logonui.exe", "windows.immersivecontrolpanel",
                                           "microsoft.windows.shellexperiencehost"};
    const QString lower = applicationId.toLower();
    for (const char *r : rejected)
        if (lower.contains(QLatin1String(r)))
            return false;
    return true;
}

Qt::WindowFlags Rail::styleToWindowFlags(const WINDOW_STATE_ORDER *state)
{
    Qt::WindowFlags flags;
    if (!state)
        return Qt::Window | Qt::FramelessWindowHint;
    if ((state->style & kWsPopup) && (state->style & kWsSysMenu))
        flags = Qt::Dialog | Qt::FramelessWindowHint;
    else if (state->style & kWsPopup)
        flags = Qt::ToolTip | Qt::FramelessWindowHint;
    else
        flags = Qt::Window | Qt::FramelessWindowHint;
    if (state->extendedStyle & kWsExTopmost)
        flags |= Qt::WindowStaysOnTopHint;
    WLog_DBG(TAG, "%s", Q_FUNC_INFO);
    WLog_DBG(TAG, "  style: %s", styleText(state->style, kStyleNames, kStyleCombined).constData());
    WLog_DBG(TAG, "  extendedStyle: %s",
             styleText(state->extendedStyle, kExStyleNames, kExStyleCombined).constData());
    return flags;
}

BOOL Rail::windowCreate(const WINDOW_ORDER_INFO *orderInfo, const WINDOW_STATE_ORDER *windowState)
{
    updateWindow(orderInfo, windowState);
    return TRUE;
}

BOOL Rail::windowUpdate(const WINDOW_ORDER_INFO *orderInfo, const WINDOW_STATE_ORDER *windowState)
{
    updateWindow(orderInfo, windowState);
    return TRUE;
}

void Rail::updateWindow(const WINDOW_ORDER_INFO *orderInfo, const WINDOW_STATE_ORDER *windowState)
{
    if (!orderInfo || !windowState)
        return;
    QSharedPointer<WindowInfo> window = windows.value(orderInfo->windowId);
    if (window) {
        window->updateWindowState(orderInfo, windowState);
        if (window->accepted)
            onWindowAccepted(window);
        return;
    }
    // Every window known costs memory and, once shown, a local window: a
    // server that keeps creating them is not followed past a bound.
    if (windows.size() >= kMaxWindows) {
        WLog_WARN(TAG, "too many RemoteApp windows (%d): window %u ignored", int(windows.size()),
                  unsigned(orderInfo->windowId));
        return;
    }
    window = createWindowInfo(orderInfo->windowId);
    sendAppGetIdRequest(orderInfo->windowId);
    window->updateWindowState(orderInfo, windowState);
}

void Rail::onWindowAccepted(const QSharedPointer<WindowInfo> &window)
{
    if (window->isMainWindow && closeTimer.isActive()) {
        WLog_INFO(TAG, "cancel close connection");
        closeTimer.stop();
    }
    const WINDOW_STATE_ORDER *r = window->state;
    if (!r)
        return;
    const int id = int(window->windowId);
    const uint32_t f = window->lastFieldFlags;
    const QRect geometry = window->windowRect();
    const QMargins margins = window->resizeMargins();
    if (!window->announced) {
        window->announced = true;
        Q_EMIT windowCreated(id, styleToWindowFlags(r), window->initialStyle, r->showState, geometry, margins);
    } else {
        if (f & kFieldStyle)
            Q_EMIT windowFlagsChanged(id, styleToWindowFlags(r), r->style);
        if (f & kGeometryFields)
            Q_EMIT windowUpdated(id, r->showState, geometry, margins);
    }
    if (f & kFieldOwner)
        Q_EMIT windowOwnerIdChanged(id, int(r->ownerWindowId));
    if (f & kFieldShow)
        Q_EMIT windowShowStateChanged(id, r->showState);
    if (f & kFieldTitle)
        Q_EMIT windowTitleChanged(id, window->title());
}

BOOL Rail::windowDelete(const WINDOW_ORDER_INFO *orderInfo)
{
    deleteWindow(orderInfo);
    return TRUE;
}

void Rail::deleteWindow(const WINDOW_ORDER_INFO *orderInfo)
{
    if (!orderInfo)
        return;
    Q_EMIT windowDeleted(int(orderInfo->windowId));
    removeWindowInfo(orderInfo->windowId);
}

BOOL Rail::monitoredDesktop(const WINDOW_ORDER_INFO *orderInfo, const MONITORED_DESKTOP_ORDER *desktop)
{
    if (!orderInfo || !desktop)
        return FALSE;
    const uint32_t f = orderInfo->fieldFlags;
    if (f & kDesktopArcBegan) {
        synchronizeCompleted = false;
        Q_EMIT arcBegan();
        if (f & kDesktopArcCompleted) {
            synchronizeCompleted = true;
            Q_EMIT arcCompleted();
        }
    } else if (f & kDesktopArcCompleted) {
        synchronizeCompleted = true;
        Q_EMIT arcCompleted();
    }
    if (f & kDesktopActiveWnd) {
        WLog_DBG(TAG, "%s activeWindowId: %d", Q_FUNC_INFO, int(desktop->activeWindowId));
        Q_EMIT activeWindowIdChanged(int(desktop->activeWindowId));
    }
    if (f & kDesktopZOrder) {
        QVector<int> ids;
        if (desktop->windowIds)
            for (UINT32 i = 0; i < desktop->numWindowIds; ++i)
                ids.append(int(desktop->windowIds[i]));
        Q_EMIT zOrderChanged(ids, synchronizeCompleted);
    }
    return TRUE;
}

BOOL Rail::nonMonitoredDesktop(const WINDOW_ORDER_INFO *orderInfo)
{
    if (!orderInfo)
        return FALSE;
    WLog_INFO(TAG, "%s windowId: %d  flags: %d  notifyIconId: %d", Q_FUNC_INFO, int(orderInfo->windowId),
              int(orderInfo->fieldFlags), int(orderInfo->notifyIconId));
    Q_EMIT desktopNonMonitored();
    scheduleCloseConnection(0);
    return TRUE;
}

UINT Rail::sendClientSystemCommand(int windowId, ushort command)
{
    if (!railContext)
        return CHANNEL_RC_NOT_CONNECTED;
    RAIL_SYSCOMMAND_ORDER order = {};
    order.windowId = UINT32(windowId);
    order.command = command;
    return railContext ? railContext->ClientSystemCommand(railContext, &order) : CHANNEL_RC_NOT_CONNECTED;
}

UINT Rail::sendClientActivate(int windowId, bool enabled)
{
    if (!railContext)
        return CHANNEL_RC_NOT_CONNECTED;
    RAIL_ACTIVATE_ORDER order = {};
    order.windowId = UINT32(windowId);
    order.enabled = enabled ? TRUE : FALSE;
    return railContext ? railContext->ClientActivate(railContext, &order) : CHANNEL_RC_NOT_CONNECTED;
}

UINT Rail::sendClientWindowMove(int windowId, int x, int y, int width, int height)
{
    if (!railContext)
        return CHANNEL_RC_NOT_CONNECTED;
    RAIL_WINDOW_MOVE_ORDER order = {};
    order.windowId = UINT32(windowId);
    order.left = INT16(x);
    order.top = INT16(y);
    order.right = INT16(x + width);
    order.bottom = INT16(y + height);
    return railContext ? railContext->ClientWindowMove(railContext, &order) : CHANNEL_RC_NOT_CONNECTED;
}

UINT Rail::sendClientWindowMove(int windowId, const QRect &r)
{
    if (!railContext)
        return CHANNEL_RC_NOT_CONNECTED;
    RAIL_WINDOW_MOVE_ORDER order = {};
    order.windowId = UINT32(windowId);
    order.left = INT16(r.left());
    order.top = INT16(r.top());
    order.right = INT16(r.right() + 1);
    order.bottom = INT16(r.bottom() + 1);
    return railContext ? railContext->ClientWindowMove(railContext, &order) : CHANNEL_RC_NOT_CONNECTED;
}

UINT Rail::sendClientWindowGeometry(int windowId, const QRect &r)
{
    if (!railContext)
        return CHANNEL_RC_NOT_CONNECTED;
    QSharedPointer<WindowInfo> window = windows.value(uint(windowId));
    if (!window || !window->state)
        return CHANNEL_RC_OK;
    const WINDOW_STATE_ORDER *s = window->state;
    RAIL_WINDOW_MOVE_ORDER order = {};
    order.windowId = window->windowId;
    order.left = INT16(r.left() - extent16(s->resizeMarginLeft));
    order.top = INT16(r.top() - extent16(s->resizeMarginTop));
    order.right = INT16(r.right() + extent16(s->resizeMarginRight) + 1);
    order.bottom = INT16(r.bottom() + extent16(s->resizeMarginBottom) + 1);
    return railContext ? railContext->ClientWindowMove(railContext, &order) : CHANNEL_RC_NOT_CONNECTED;
}

UINT Rail::sendClientSystemParamWorkArea(ushort left, ushort top, ushort right, ushort bottom)
{
    if (!railContext)
        return CHANNEL_RC_NOT_CONNECTED;
    RAIL_SYSPARAM_ORDER order = {};
    order.params = 0x10; // work area only
    order.workArea.left = left;
    order.workArea.top = top;
    order.workArea.right = right;
    order.workArea.bottom = bottom;
    return railContext ? railContext->ClientSystemParam(railContext, &order) : CHANNEL_RC_NOT_CONNECTED;
}

UINT Rail::sendAppGetIdRequest(uint windowId)
{
    if (!railContext)
        return CHANNEL_RC_NOT_CONNECTED;
    RAIL_GET_APPID_REQ_ORDER order = {};
    order.windowId = windowId;
    return railContext ? railContext->ClientGetAppIdRequest(railContext, &order) : CHANNEL_RC_NOT_CONNECTED;
}

QSharedPointer<WindowInfo> Rail::createWindowInfo(uint windowId)
{
    auto window = QSharedPointer<WindowInfo>::create();
    window->windowId = windowId;
    windows.insert(windowId, window);
    WLog_DBG(TAG, "window info has been created: %d", int(windowId));
    return window;
}

QSharedPointer<WindowInfo> Rail::getWindowInfo(uint windowId) const
{
    return windows.value(windowId);
}

QRect Rail::getWindowGeometry(uint windowId) const
{
    QSharedPointer<WindowInfo> window = windows.value(windowId);
    if (!window || !window->state)
        return QRect();
    return window->windowRect();
}

int Rail::mainWindowsCount() const
{
    int count = 0;
    for (const auto &w : windows)
        if (w->accepted && w->isMainWindow)
            ++count;
    return count;
}

void Rail::removeWindowInfo(uint windowId)
{
    WLog_DBG(TAG, "window has been deleted: %d", int(windowId));
    windows.remove(windowId);
    if (windows.isEmpty() || mainWindowsCount() == 0) {
        WLog_INFO(TAG, "last main window has been deleted: %d", int(windowId));
        scheduleCloseConnection(5);
    }
}

void Rail::scheduleCloseConnection(int seconds)
{
    WLog_INFO(TAG, "schedule close connection, after %d seconds", seconds);
    closeTimer.setInterval(seconds * 1000);
    closeTimer.start();
}

void Rail::cancelCloseConnection()
{
    if (!closeTimer.isActive())
        return;
    WLog_INFO(TAG, "cancel close connection");
    closeTimer.stop();
}

void Rail::executeCloseConnection()
{
    WLog_INFO(TAG, "execute close connection");
    closeTimer.stop();
    Q_EMIT closeConnection();
}
