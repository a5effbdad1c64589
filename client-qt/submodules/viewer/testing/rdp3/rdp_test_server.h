#pragma once

// A scripted RDP server for tests, built on FreeRDP's server library. It
// listens on 127.0.0.1, serves TLS with a certificate made for the run (its CA
// in caFile()), paints a known image and lets the test drive and watch the
// server side of the channels: cliprdr, disp, dynamic channels, rdpdr and rail.
//
// The server runs on a thread of its own. Every method here may be called
// from the test's thread: sends run on the server thread (the call waits for
// them), what the client sent is recorded and read back as copies. One client
// at a time: a new connection replaces the one before.
//
// Tests only: never link this into a program.

#include <QImage>
#include <QRect>
#include <QSize>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rdptest {

using Bytes = std::vector<uint8_t>;

class RdpTestServer;

/** The clipboard channel's server side. */
class CliprdrHook
{
public:
    struct Format
    {
        uint32_t id = 0;
        std::string name; ///< UTF-8; empty for standard formats
        bool operator==(const Format &o) const { return id == o.id && name == o.name; }
    };
    struct FileContentsRequest
    {
        uint32_t streamId = 0;
        uint32_t listIndex = 0;
        uint32_t flags = 0; ///< FILECONTENTS_SIZE (1) or FILECONTENTS_RANGE (2)
        uint64_t position = 0;
        uint32_t requested = 0;
        bool haveClipDataId = false;
        uint32_t clipDataId = 0;
    };
    struct Response
    {
        bool ok = false;
        uint32_t streamId = 0; ///< file contents responses only
        Bytes data;
    };
    /** How the server answers a FILECONTENTS request of the client. */
    struct FileAnswer
    {
        bool ok = true;
        Bytes data;
        std::chrono::milliseconds delay{0};
        bool ignore = false; ///< no answer at all
    };
    using FileContentsHandler = std::function<FileAnswer(const FileContentsRequest &)>;

    /** True once the client sent its capabilities and the server its Monitor Ready. */
    bool ready() const;
    uint32_t clientGeneralFlags() const;

    // Server to client.
    bool sendFormatList(const std::vector<Format> &formats);
    bool requestData(uint32_t formatId);
    bool sendDataResponse(const Bytes &data, bool ok = true);
    bool requestFileContents(const FileContentsRequest &request);
    bool sendFileContentsResponse(uint32_t streamId, const Bytes &data, bool ok = true);
    bool lockClipboard(uint32_t clipDataId);
    bool unlockClipboard(uint32_t clipDataId);

    // How the client's requests are answered. A data request for a format
    // with no data set gets a failure response; without a handler a
    // FILECONTENTS request gets a failure response.
    void setData(uint32_t formatId, const Bytes &data);
    void clearData();
    void setFileContentsHandler(FileContentsHandler handler);
    /** Off: the client's data requests are only recorded (answer with sendDataResponse). */
    void setAutoAnswer(bool on);

    // What the client sent, in order.
    std::vector<std::vector<Format>> clientFormatLists() const;
    int formatListResponses(bool ok = true) const;
    std::vector<uint32_t> dataRequests() const;
    std::vector<Response> dataResponses() const;
    std::vector<FileContentsRequest> fileContentsRequests() const;
    std::vector<Response> fileContentsResponses() const;
    std::vector<uint32_t> locks() const;
    std::vector<uint32_t> unlocks() const;
    void clearRecords();

private:
    friend class RdpTestServer;
    explicit CliprdrHook(RdpTestServer *server) : m_server(server) {}
    RdpTestServer *m_server;
};

/** The display control channel: what the client asked for. */
class DispHook
{
public:
    struct Monitor
    {
        uint32_t flags = 0; ///< 1: primary
        int32_t left = 0, top = 0;
        uint32_t width = 0, height = 0;
        uint32_t physicalWidth = 0, physicalHeight = 0;
        uint32_t orientation = 0;
        uint32_t desktopScaleFactor = 0, deviceScaleFactor = 0;
    };
    /** True once the dynamic channel is open and the capabilities were sent. */
    bool opened() const;
    /** The numbers of one Display Control Capabilities PDU. */
    struct Caps
    {
        uint32_t maxNumMonitors = 0;
        uint32_t maxMonitorAreaFactorA = 0, maxMonitorAreaFactorB = 0;
    };
    /** Sends a Display Control Capabilities PDU for each of @p pdus at once, in order (the
     *  channel's opening sent 16 monitors, 8192 x 8192, once); false when the channel is not
     *  open or a write failed. */
    bool sendCaps(const std::vector<Caps> &pdus);
    bool sendCaps(uint32_t maxNumMonitors, uint32_t maxMonitorAreaFactorA, uint32_t maxMonitorAreaFactorB)
    {
        return sendCaps({Caps{maxNumMonitors, maxMonitorAreaFactorA, maxMonitorAreaFactorB}});
    }
    /** Every monitor layout PDU the client sent, in order. */
    std::vector<std::vector<Monitor>> layouts() const;
    void clearRecords();

private:
    friend class RdpTestServer;
    explicit DispHook(RdpTestServer *server) : m_server(server) {}
    RdpTestServer *m_server;
};

/** Named dynamic virtual channels opened by the test. */
class DynamicChannelsHook
{
public:
    enum class State { Unknown, Pending, Open, Refused, ClosedByClient, ClosedByServer };
    /** Asks the client to create @p name (once the drdynvc channel is ready). */
    bool open(const std::string &name);
    State state(const std::string &name) const;
    bool write(const std::string &name, const Bytes &data);
    /** Each message the client wrote, reassembled. */
    std::vector<Bytes> received(const std::string &name) const;
    /** Closes it from the server side. */
    bool close(const std::string &name);
    /** True once the drdynvc static channel is ready to create channels. */
    bool ready() const;

private:
    friend class RdpTestServer;
    explicit DynamicChannelsHook(RdpTestServer *server) : m_server(server) {}
    RdpTestServer *m_server;
};

/** Device redirection (static channel "rdpdr"), spoken by the kit itself. */
class RdpdrHook
{
public:
    enum DeviceType : uint32_t { Serial = 1, Parallel = 2, Printer = 4, Filesystem = 8, Smartcard = 0x20 };
    struct Device
    {
        uint32_t type = 0;
        uint32_t id = 0;
        std::string dosName; ///< the 8-byte preferred DOS name, trimmed
        Bytes data;          ///< DeviceData (printer: flags, code page, names...; drive: display name)
    };
    struct Completion
    {
        uint32_t deviceId = 0;
        uint32_t completionId = 0;
        uint32_t ioStatus = 0;
        Bytes data; ///< what follows IoStatus (create: FileId and Information; read: Length and data...)
    };
    enum Major : uint32_t {
        Create = 0x00, Close = 0x02, Read = 0x03, Write = 0x04, DeviceControl = 0x0e,
        QueryInformation = 0x05, QueryVolumeInformation = 0x0a, DirectoryControl = 0x0c
    };

    /** True once the client confirmed its capabilities. */
    bool ready() const;
    std::string clientName() const;
    std::vector<Device> devices() const;
    std::vector<uint32_t> removedDevices() const;
    /** Device List Announce PDUs received so far, over every connection. */
    int announces() const;
    std::vector<Completion> completions() const;
    /** The completion for @p completionId, if it came. */
    std::optional<Completion> completion(uint32_t completionId) const;

    /** Sends a Device I/O Request and returns its completion id (0: not sent).
     *  @p parameters follow the 32-byte header (the major function's own fields). */
    uint32_t sendIrp(uint32_t deviceId, uint32_t fileId, uint32_t major, uint32_t minor, const Bytes &parameters);
    // Common IRPs with their parameters laid out.
    uint32_t create(uint32_t deviceId, const std::string &path, uint32_t desiredAccess = 0x0012019f,
                    uint32_t createDisposition = 1 /* FILE_OPEN */, uint32_t createOptions = 0,
                    uint32_t sharedAccess = 7, uint32_t fileAttributes = 0x80);
    uint32_t write(uint32_t deviceId, uint32_t fileId, uint64_t offset, const Bytes &data);
    uint32_t read(uint32_t deviceId, uint32_t fileId, uint64_t offset, uint32_t length);
    uint32_t closeFile(uint32_t deviceId, uint32_t fileId);
    /** FileId from a create completion (0 when it is not one). */
    static uint32_t fileIdOf(const Completion &c);

private:
    friend class RdpTestServer;
    explicit RdpdrHook(RdpTestServer *server) : m_server(server) {}
    RdpTestServer *m_server;
};

/** Sound output (static channel "rdpsnd"), spoken by the kit itself: it sends
 *  what a test asks for and records what the client answers. */
class RdpsndHook
{
public:
    /** True once the client joined the channel and the server opened it. */
    bool opened() const;
    /** A Server Audio Formats and Version PDU: 16-bit PCM, stereo 44.1 and 48 kHz, mono 22.05 kHz,
     *  repeated up to @p count formats (a long list keeps the client busy); @p tag other than
     *  1 (WAVE_FORMAT_PCM) makes formats no client plays. */
    bool sendFormats(uint16_t count = 3, uint16_t tag = 1);
    /** A Training PDU. */
    bool sendTraining(uint16_t timestamp, uint16_t packSize);
    /** Any PDU, as given (header included): what a server that breaks the rules sends. */
    bool sendPdu(const Bytes &pdu);
    /** The client's PDUs, whole and in order (byte 0 is the message type: 0x07 formats, 0x06 training
     *  confirm, 0x05 wave confirm, 0x0C quality mode). */
    std::vector<Bytes> received() const;
    void clearRecords();

private:
    friend class RdpTestServer;
    explicit RdpsndHook(RdpTestServer *server) : m_server(server) {}
    RdpTestServer *m_server;
};

/** RemoteApp (static channel "rail") and the window orders of the update channel. */
class RailHook
{
public:
    struct Exec
    {
        uint16_t flags = 0;
        std::string program, workingDir, arguments;
    };
    struct Window
    {
        uint32_t id = 0;
        uint32_t ownerId = 0;
        std::string title;
        int32_t left = 0, top = 0;
        uint32_t width = 0, height = 0;
        uint32_t style = 0x14EE0000; // WS_OVERLAPPEDWINDOW | WS_VISIBLE
        uint32_t extendedStyle = 0x00040000; // WS_EX_APPWINDOW
        uint8_t showState = 5; // SW_SHOW
    };
    struct Sysparam
    {
        uint32_t param = 0; ///< SPI_* code of the one parameter the PDU carries
        uint16_t left = 0, top = 0, right = 0, bottom = 0; ///< the work area, when param is SPI_SETWORKAREA
        uint32_t highContrastFlags = 0;
    };
    struct WindowMove
    {
        uint32_t windowId = 0;
        int16_t left = 0, top = 0, right = 0, bottom = 0;
        bool operator==(const WindowMove &o) const
        {
            return windowId == o.windowId && left == o.left && top == o.top && right == o.right && bottom == o.bottom;
        }
    };
    /** True once the client's handshake arrived. */
    bool handshaken() const;
    /** Flags of each Client Information PDU. */
    std::vector<uint32_t> clientStatusFlags() const;
    std::vector<Sysparam> sysparams() const;
    std::vector<WindowMove> windowMoves() const;
    /** Window ids of the client's Get Application ID requests. */
    std::vector<uint32_t> appIdRequests() const;
    /** The application id answered for every window (default notepad's path), or for one window. */
    void setApplicationId(const std::string &name);
    void setApplicationId(uint32_t windowId, const std::string &name);
    bool sendLocalMoveSize(uint32_t windowId, bool start, uint16_t moveSizeType, int16_t x, int16_t y);
    bool sendMinMaxInfo(uint32_t windowId, int16_t minTrackWidth, int16_t minTrackHeight, int16_t maxTrackWidth,
                        int16_t maxTrackHeight);
    /** A monitored-desktop order: 0x4 arc completed, 0x8 arc began, 0x10 z-order (topmost first), 0x20 active window. */
    bool sendDesktopOrder(uint32_t desktopFlags, uint32_t activeWindowId = 0, const std::vector<uint32_t> &zOrder = {});
    bool sendNonMonitoredDesktop();
    std::vector<Exec> execs() const;
    /** The client's other orders, as (order type, 0 when none) pairs: 3 activate, 4 sysparam, 6 syscommand,
     *  8 notify event, 10 window move, 11 client status, 12 sysmenu, 14 get app id. */
    std::vector<uint16_t> clientOrders() const;
    /** The last activate order: window id and whether enabled. */
    std::vector<std::pair<uint32_t, bool>> activations() const;
    std::vector<std::pair<uint32_t, uint16_t>> syscommands() const;

    bool sendExecResult(uint16_t flags, uint16_t execResult, uint32_t rawResult, const std::string &program);
    // Window orders (the library has no senders for them: the kit writes them
    // into a slow-path orders update).
    bool createWindow(const Window &window);
    bool updateWindowTitle(uint32_t id, const std::string &title);
    bool deleteWindow(uint32_t id);
    /** Any window order: @p fields are the fields @p fieldFlags announce, in their wire order. */
    bool sendWindowOrder(uint32_t fieldFlags, uint32_t windowId, const Bytes &fields);

private:
    friend class RdpTestServer;
    explicit RailHook(RdpTestServer *server) : m_server(server) {}
    RdpTestServer *m_server;
};

class RdpTestServer
{
public:
    struct Options
    {
        QSize size{800, 600};
        /** Painted on activation; empty: testPattern(size). */
        QImage image;
        /** NLA with one account (NTLM, a SAM file); off: TLS only. */
        bool nla = false;
        std::string user = "kstv";
        std::string password = "Secret-42";
        bool cliprdr = true;
        bool disp = true;
        bool rdpdr = true;
        bool rail = true;
        bool rdpsnd = true;
        /** Sends the sound formats the moment the channel opens, before the client is active. */
        bool soundFormatsAtOnce = false;
        /** Server clipboard capabilities (CB_USE_LONG_FORMAT_NAMES, CB_STREAM_FILECLIP_ENABLED,
         *  CB_FILECLIP_NO_FILE_PATHS, CB_CAN_LOCK_CLIPDATA, CB_HUGE_FILE_SUPPORT_ENABLED). */
        bool clipLongNames = true, clipStreamFiles = true, clipNoFilePaths = true, clipLock = true,
             clipHugeFiles = true;
    };
    struct KeyEvent
    {
        uint16_t flags = 0;
        uint16_t code = 0;
        bool unicode = false;
    };
    struct MouseEvent
    {
        uint16_t flags = 0;
        uint16_t x = 0, y = 0;
        bool extended = false;
    };

    RdpTestServer();
    explicit RdpTestServer(const Options &options);
    ~RdpTestServer();
    RdpTestServer(const RdpTestServer &) = delete;
    RdpTestServer &operator=(const RdpTestServer &) = delete;

    /** Makes the certificates and starts listening on a free loopback port. The
     *  first start of a process also takes a throwaway server through one TLS
     *  accept first (see makeFreeRdpProcessObjects). */
    bool start();
    void stop();
    int port() const { return m_port; }
    /** The CA that issued the server certificate (for SSL_CERT_FILE). */
    std::string caFile() const;
    /** A krb5.conf whose realm never answers, so that NLA falls back to NTLM at once (KRB5_CONFIG). */
    std::string krb5Conf() const;
    /** The environment a FreeRDP client needs for this server: SSL_CERT_FILE, KRB5_CONFIG, HOME. */
    std::map<std::string, std::string> clientEnvironment() const;
    /** Puts clientEnvironment() into this process's environment, for an engine run here. */
    void exportClientEnvironment() const;

    /** A picture of @p size whose every region differs: quadrants of colour and a gradient band. */
    static QImage testPattern(const QSize &size);
    /** What the server paints (desktop size). */
    QImage image() const;
    /** Paints @p image (desktop size) now and on every later refresh. */
    bool paint(const QImage &image);
    /** Sends a Desktop Resize and paints the pattern of the new size. */
    bool resizeDesktop(const QSize &size);

    /** Connections accepted so far, and whether one is active (its capabilities exchanged). */
    int connections() const;
    bool activated() const;
    /** The channel names the current client joined. */
    std::vector<std::string> joinedChannels() const;
    /** The desktop size the client asked for. */
    QSize clientDesktopSize() const;
    /** What the client's logon carried (user, domain); empty without one. */
    std::pair<std::string, std::string> logon() const;
    /** Drops the current client without a word (the socket is shut) once what the channels wrote is sent. */
    bool dropClient();
    /** Ends the connection from the server's side after all the channels wrote: the client reads
     *  everything, then the end of the stream (the socket is shut for writing only). */
    bool endConnection();
    /** The user logs off in the session: the server says so (a Set Error Info PDU with
     *  ERRINFO_LOGOFF_BY_USER), then ends the connection as endConnection does. */
    bool logOff();

    /** The areas the client asked to be painted again (Refresh Rect), in their order;
     *  right and bottom edges inclusive, as the request carries them. */
    std::vector<QRect> refreshRequests() const;
    std::vector<KeyEvent> keyEvents() const;
    std::vector<MouseEvent> mouseEvents() const;
    std::vector<uint32_t> syncEvents() const;

    CliprdrHook &cliprdr() { return m_cliprdr; }
    DispHook &disp() { return m_disp; }
    DynamicChannelsHook &dynamicChannels() { return m_dvc; }
    RdpdrHook &rdpdr() { return m_rdpdr; }
    RailHook &rail() { return m_rail; }
    RdpsndHook &rdpsnd() { return m_rdpsnd; }

    /** Polls @p condition (Qt events processed meanwhile when there is an application). */
    static bool waitUntil(const std::function<bool()> &condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /** Runs @p task on the server thread and waits for it; false when the server is not running or
     *  did not take the task up within @p timeout (then the task never runs). */
    bool runOnServer(const std::function<bool()> &task,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

    struct Private;

private:
    bool startServing();
    static bool makeFreeRdpProcessObjects();

    friend class CliprdrHook;
    friend class DispHook;
    friend class DynamicChannelsHook;
    friend class RdpdrHook;
    friend class RailHook;
    friend class RdpsndHook;

    Options m_options;
    int m_port = 0;
    std::unique_ptr<Private> d;
    CliprdrHook m_cliprdr{this};
    DispHook m_disp{this};
    DynamicChannelsHook m_dvc{this};
    RdpdrHook m_rdpdr{this};
    RailHook m_rail{this};
    RdpsndHook m_rdpsnd{this};
};

} // namespace rdptest
