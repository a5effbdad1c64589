#include "printer_win.h"

#include "dvc_loader.h"
#include "rdpdr_guard.h"
#include "rdpsnd_guard.h"
#include "smartcard_guard.h"

#include "localprinters.h"

#include <freerdp/channels/log.h>
#include <freerdp/channels/rdpdr.h>
#include <freerdp/client/channels.h>
#include <freerdp/log.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#define TAG CHANNELS_TAG("printer_win")

namespace {

struct WinPrinterDriver
{
    rdpPrinterDriver driver;  // must stay first: FreeRDP sees only this part
    size_t idSequence;
    size_t references;
};

struct WinPrinter;

// What the printer channel's device and the back end share about one job,
// found by the job's id (the file id of the server's requests).
struct JobState
{
    explicit JobState(UINT32 jobId)
        : id(jobId)
    {
    }
    const UINT32 id;
    // Set to give up the job's print server calls at once: the engine stops,
    // the job's device is torn down, or the job holds too much.
    StopFlag abandon{false};
    // Under g_jobsMutex: the bytes of the job's writes the device holds
    // (queued for its thread or in the back end's hands), and whether they
    // once went past kHeldLimit.
    size_t held = 0;
    bool overflowed = false;
};

struct WinPrintJob
{
    rdpPrintJob printJob;  // must stay first
    char *documentName;
    std::shared_ptr<JobState> state;          // outlives the job's print server connection
    std::unique_ptr<LocalPrinters::Job> job;  // none once the job failed
    bool failed;  // a write failed: the rest of the document is dropped
};

/** The data type the job is sent in: the printer's own language as is ("RAW"),
 *  or typed by the print system. */
enum class DataType { None, Raw, XpsPass, Xps2Gdi };

const char *dataTypeName(DataType t)
{
    switch (t) {
    case DataType::Raw: return "RAW";
    case DataType::XpsPass: return "XPS_PASS";
    case DataType::Xps2Gdi: return "XPS2GDI";
    case DataType::None: break;
    }
    return "(null)";
}

struct WinPrinter
{
    rdpPrinter printer;  // must stay first
    QString queue;       // the local print queue
    WinPrintJob *printjob;
    DataType dataType;
};

WinPrinterDriver *g_driver = nullptr;

// Set while the RDP engine stops: every print server call of the back end
// then ends within a poll step, so that FreeRDP's printer thread, which the
// channel's end waits for, is never held by a print server.
StopFlag g_stopping{false};

// Set from the moment the printer devices are torn down (the connection
// ended, also for a reconnection) until the next connection makes its own:
// a job open then is given up, and its print server calls with it.
std::atomic<bool> g_tearingDown{false};

// The open jobs by id. FreeRDP's printer device takes every request of the
// server at once and queues it for the device's thread, which waits in the
// back end while a print server does not take the data: the device is
// watched (below) to bound what a job may hold meanwhile.
std::mutex g_jobsMutex;
std::map<UINT32, std::shared_ptr<JobState>> g_jobs;

// What one job may hold while its print server does not take it: 32 MiB,
// about one more frame buffer of a 4K monitor (3840 x 2160 x 4 bytes), which
// the viewer holds one of per monitor anyway. A server that waits for each
// answer, as Windows does, holds one write of a job at a time (a few hundred
// KiB at most), and a print server that takes data stays far below it; only
// a server that sends ahead while the print server stalls gets there, and
// the job then fails, as a refused job does, its further writes answered at
// once and dropped.
constexpr size_t kHeldLimit = size_t(32) << 20;

// What a printer device may hold of the server's other requests (writes to
// a file id that is no open job, device controls, opens, closes...) while
// its thread waits in a job's write: 4 MiB. A server that waits for each
// answer has one such request out at a time (a few KiB; a write at most a
// few hundred); only one that sends ahead of a stalled job gets there, and
// its further requests are then refused at once until the device moves on.
// Each request counts with its bytes, its record and its answer's room.
constexpr size_t kOtherHeldLimit = size_t(4) << 20;

std::shared_ptr<JobState> registerJob(UINT32 id)
{
    auto state = std::make_shared<JobState>(id);
    std::lock_guard<std::mutex> lock(g_jobsMutex);
    state->abandon.store(g_stopping.load() || g_tearingDown.load());
    g_jobs[id] = state;
    return state;
}

void unregisterJob(const std::shared_ptr<JobState> &state)
{
    if (!state)
        return;
    std::lock_guard<std::mutex> lock(g_jobsMutex);
    auto it = g_jobs.find(state->id);
    if (it != g_jobs.end() && it->second == state)
        g_jobs.erase(it);
}

/** Every open job gives up its print server calls. */
void abandonAllJobs()
{
    std::lock_guard<std::mutex> lock(g_jobsMutex);
    for (auto &entry : g_jobs)
        entry.second->abandon.store(true);
}

// FreeRDP's printer channel lists the printers while the connection is made,
// on the connection's own thread: every connection waits for the listing. A
// print server on this machine or the local network answers it within
// milliseconds; two seconds leave a loaded machine room and keep a print
// server that does not answer from delaying the connection by more than that.
constexpr std::chrono::milliseconds kListingStall{2000};

LocalPrinters::Wait listingWait()
{
    LocalPrinters::Wait wait;
    wait.stall = kListingStall;
    wait.stop = &g_stopping;
    return wait;
}

// A job's data comes as the server sends it: the usual stall bound, and the
// job's own abandonment (the engine's stop among its causes).
LocalPrinters::Wait jobWait(const JobState &state)
{
    LocalPrinters::Wait wait;
    wait.stop = &state.abandon;
    return wait;
}

void printer_win_add_ref_driver(rdpPrinterDriver *driver);
void printer_win_release_ref_driver(rdpPrinterDriver *driver);
void printer_win_add_ref_printer(rdpPrinter *printer);
void printer_win_release_ref_printer(rdpPrinter *printer);
void printer_win_close_printjob(rdpPrintJob *printJob);

// A write that fails ends its job, not the channel: FreeRDP ends its printer
// thread when Write returns an error (every later job of the session would then
// wait forever, and the request in hand is never answered nor freed). So the
// failed job's connection is closed at once (the print server makes no job of
// a document it did not get whole), the rest of its document is taken and
// dropped, and Write answers as done.
UINT printer_win_write_printjob(rdpPrintJob *printJob, const BYTE *data, size_t size)
{
    auto *job = reinterpret_cast<WinPrintJob *>(printJob);
    if (job == nullptr || data == nullptr || job->printJob.printer == nullptr)
        return ERROR_BAD_ARGUMENTS;
    if (job->failed) {
        WLog_DBG(TAG, "WritePrinter dropped %d bytes of failed job %" PRIu32, int(size), job->printJob.id);
        return CHANNEL_RC_OK;
    }
    if (!job->job)
        return ERROR_BAD_ARGUMENTS;
    QString error;
    if (!job->job->write(data, (unsigned long)size, &error)) {
        bool overflowed = false;
        {
            std::lock_guard<std::mutex> lock(g_jobsMutex);
            overflowed = job->state->overflowed;
        }
        if (overflowed)
            error = QStringLiteral("the server sent more than %1 MiB the print server did not take").arg(kHeldLimit >> 20);
        WLog_ERR(TAG, "WritePrinter error res=%s", error.toUtf8().constData());
        WLog_ERR(TAG, "Print job %" PRIu32 " (%s) on [%s] failed: nothing of it is printed, the rest of its data is dropped",
                 job->printJob.id, job->documentName ? job->documentName : "(null)", job->printJob.printer->name);
        job->failed = true;
        job->job.reset();
        return CHANNEL_RC_OK;
    }
    // One line per write of the server would let it fill the log: a trace only.
    WLog_DBG(TAG, "WritePrinter written %d of %d", int(size), int(size));
    return CHANNEL_RC_OK;
}

void freePrintJob(WinPrintJob *job)
{
    reinterpret_cast<WinPrinter *>(job->printJob.printer)->printjob = nullptr;
    unregisterJob(job->state);
    free(job->documentName);
    delete job;
}

// The server's close: the only end that prints a job.
void printer_win_close_printjob(rdpPrintJob *printJob)
{
    auto *job = reinterpret_cast<WinPrintJob *>(printJob);
    if (job == nullptr || job->printJob.printer == nullptr)
        return;
    QString error;
    if (job->failed)
        WLog_ERR(TAG, "EndDocPrinter: print job %" PRIu32 " failed before, nothing printed", job->printJob.id);
    else if (job->job && !job->job->finish(&error))
        WLog_ERR(TAG, "EndDocPrinter error res=%s", error.toUtf8().constData());
    freePrintJob(job);
}

// A job still open when its printer goes (its device torn down as the
// connection ends or is made again) is cut short: the server never closed
// it, so nothing of it is printed. Its print server request is dropped
// unfinished, without waiting for the print server.
void abandonPrintJob(WinPrintJob *job)
{
    WLog_WARN(TAG, "Print job %" PRIu32 " (%s) on [%s] was not closed by the server before its printer went: "
                   "nothing of it is printed",
              job->printJob.id, job->documentName ? job->documentName : "(null)", job->printJob.printer->name);
    job->state->abandon.store(true);
    job->job.reset();
    freePrintJob(job);
}

rdpPrintJob *printer_win_create_printjob(rdpPrinter *p, UINT32 id)
{
    auto *printer = reinterpret_cast<WinPrinter *>(p);
    if (printer == nullptr || printer->printjob != nullptr)
        return nullptr;
    auto *job = new (std::nothrow) WinPrintJob{};
    if (job == nullptr)
        return nullptr;
    job->printJob.id = id;
    job->printJob.printer = p;
    job->documentName = static_cast<char *>(calloc(1024, 1));
    if (job->documentName != nullptr)
        printer_win_document_name(job->documentName, 1024, (long long)time(nullptr), id);
    WLog_INFO(TAG, "Starting Print Job with params:");
    WLog_INFO(TAG, "\tprinter=%s ", p->name);
    WLog_INFO(TAG, "\tpDocName %s", job->documentName ? job->documentName : "(null)");
    WLog_INFO(TAG, "\tpDatatype %s", dataTypeName(printer->dataType));
    QString error;
    job->state = registerJob(id);
    job->job = LocalPrinters::Job::start(printer->queue, QString::fromUtf8(job->documentName ? job->documentName : ""),
                                         printer->dataType == DataType::Raw, &error, jobWait(*job->state));
    if (!job->job) {
        WLog_ERR(TAG, "StartDocPrinter error res=%s", error.toUtf8().constData());
        unregisterJob(job->state);
        free(job->documentName);
        delete job;
        return nullptr;
    }
    job->printJob.Write = printer_win_write_printjob;
    job->printJob.Close = printer_win_close_printjob;
    printer->printjob = job;
    return &job->printJob;
}

rdpPrintJob *printer_win_find_printjob(rdpPrinter *p, UINT32 id)
{
    auto *printer = reinterpret_cast<WinPrinter *>(p);
    if (printer == nullptr || printer->printjob == nullptr || printer->printjob->printJob.id != id)
        return nullptr;
    return &printer->printjob->printJob;
}

void freePrinterRecord(WinPrinter *printer)
{
    free(printer->printer.name);
    free(printer->printer.driver);
    delete printer;
}

rdpPrinter *printer_win_new_printer(WinPrinterDriver *driver, const QString &name, const QString *driverName,
                                    BOOL isDefault, const QStringList &known)
{
    if (name.isEmpty())
        return nullptr;
    auto *printer = new (std::nothrow) WinPrinter{};
    if (printer == nullptr)
        return nullptr;
    printer->printer.backend = &driver->driver;
    printer->printer.id = driver->idSequence++;
    printer->printer.name = strdup(name.toUtf8().constData());
    if (printer->printer.name == nullptr) {
        freePrinterRecord(printer);
        return nullptr;
    }
    printer->printer.is_default = isDefault;
    printer->printer.CreatePrintJob = printer_win_create_printjob;
    printer->printer.FindPrintJob = printer_win_find_printjob;
    printer->printer.AddRef = printer_win_add_ref_printer;
    printer->printer.ReleaseRef = printer_win_release_ref_printer;
    // Opening the printer: the queue must be one the print system has.
    if (!known.contains(name)) {
        WLog_ERR(TAG, "OpenPrinter [%s] error res=%d", printer->printer.name, ERROR_INVALID_PRINTER_NAME);
        freePrinterRecord(printer);
        return nullptr;
    }
    printer->queue = name;
    printer->printer.driver =
        strdup(driverName != nullptr ? driverName->toUtf8().constData() : PRINTER_WIN_UNIVERSAL_DRIVER);
    // The print system has no XPS drivers: its own driver's jobs go as they
    // are, the universal driver's are typed by the print system.
    printer->dataType = driverName != nullptr ? DataType::Raw : DataType::Xps2Gdi;
    WLog_INFO(TAG, "\tname=%s driver=%s type=%s", printer->printer.name,
              printer->printer.driver ? printer->printer.driver : "(null)", dataTypeName(printer->dataType));
    if (printer->printer.driver == nullptr) {
        freePrinterRecord(printer);
        return nullptr;
    }
    printer_win_add_ref_printer(&printer->printer);
    printer_win_add_ref_driver(&driver->driver);
    return &printer->printer;
}

void printer_win_release_enum_printers(rdpPrinter **printers)
{
    if (printers == nullptr)
        return;
    for (rdpPrinter **p = printers; *p != nullptr; ++p) {
        if ((*p)->ReleaseRef)
            (*p)->ReleaseRef(*p);
    }
    free(printers);
}

QStringList queueNames(const QVector<LocalPrinters::Printer> &printers)
{
    QStringList names;
    for (const LocalPrinters::Printer &p : printers)
        names << p.name;
    return names;
}

rdpPrinter **printer_win_enum_printers(rdpPrinterDriver *d)
{
    auto *driver = reinterpret_cast<WinPrinterDriver *>(d);
    bool ok = true;
    // One listing gives the printers and the default one.
    const QVector<LocalPrinters::Printer> local = LocalPrinters::enumerate(&ok, listingWait());
    if (!ok)
        WLog_ERR(TAG, "EnumPrinters error res=%d", ERROR_INVALID_PRINTER_NAME);
    auto **printers = static_cast<rdpPrinter **>(calloc(size_t(local.size()) + 1, sizeof(rdpPrinter *)));
    if (printers == nullptr)
        return nullptr;
    // Only the variable's presence counts.
    const bool universal = getenv("KSTV_RDP_PRT_UNIVERSAL") != nullptr;
    WLog_INFO(TAG, "Use universal driver: %s", universal ? "yes" : "no");
    WLog_INFO(TAG, "Forwarding printers:");
    const QStringList known = queueNames(local);
    bool anyDefault = false;
    for (int i = 0; i < local.size(); ++i) {
        const QString ownDriver = local[i].driver;
        // A queue that reports no driver is announced with the universal one.
        const QString *driverName = universal || ownDriver.isEmpty() ? nullptr : &ownDriver;
        const BOOL isDefault = local[i].isDefault ? TRUE : FALSE;
        printers[i] = printer_win_new_printer(driver, local[i].name, driverName, isDefault, known);
        if (printers[i] == nullptr) {
            printer_win_release_enum_printers(printers);
            return nullptr;
        }
        anyDefault = anyDefault || isDefault;
    }
    if (!anyDefault && !local.isEmpty())
        printers[0]->is_default = TRUE;
    return printers;
}

rdpPrinter *printer_win_get_printer(rdpPrinterDriver *d, const char *name, const char *driverName, BOOL isDefault)
{
    auto *driver = reinterpret_cast<WinPrinterDriver *>(d);
    if (driver == nullptr || name == nullptr)
        return nullptr;
    const QString driverText = driverName != nullptr ? QString::fromUtf8(driverName) : QString();
    return printer_win_new_printer(driver, QString::fromUtf8(name), driverName != nullptr ? &driverText : nullptr,
                                   isDefault, queueNames(LocalPrinters::enumerate(nullptr, listingWait())));
}

void printer_win_add_ref_driver(rdpPrinterDriver *d)
{
    auto *driver = reinterpret_cast<WinPrinterDriver *>(d);
    if (driver != nullptr)
        driver->references++;
}

void printer_win_release_ref_driver(rdpPrinterDriver *d)
{
    auto *driver = reinterpret_cast<WinPrinterDriver *>(d);
    if (driver == nullptr)
        return;
    if (driver->references <= 1) {
        if (g_driver == driver)
            g_driver = nullptr;
        free(driver);
    } else {
        driver->references--;
    }
}

void printer_win_add_ref_printer(rdpPrinter *printer)
{
    if (printer != nullptr)
        printer->references++;
}

void printer_win_release_ref_printer(rdpPrinter *p)
{
    auto *printer = reinterpret_cast<WinPrinter *>(p);
    if (printer == nullptr)
        return;
    if (p->references > 1) {
        p->references--;
        return;
    }
    if (printer->printjob != nullptr)
        abandonPrintJob(printer->printjob);
    rdpPrinterDriver *backend = p->backend;
    freePrinterRecord(printer);
    if (backend != nullptr)
        printer_win_release_ref_driver(backend);
}

} // namespace

extern "C" void printer_win_document_name(char *out, size_t size, long long when, unsigned long id)
{
    const time_t t = time_t(when);
    struct tm local;
    localtime_r(&t, &local);
    snprintf(out, size, "FreeRDP Print %04d-%02d-%02d% 02d-%02d-%02d - Job %lu", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, id);
}

extern "C" void printer_win_set_stopping(BOOL stopping)
{
    g_stopping.store(stopping != FALSE);
    if (stopping)
        abandonAllJobs();
    else
        g_tearingDown = false;
}

extern "C" UINT win_freerdp_printer_client_subsystem_entry(rdpPrinterDriver **driver)
{
    if (driver == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (g_driver == nullptr) {
        g_driver = static_cast<WinPrinterDriver *>(calloc(1, sizeof(WinPrinterDriver)));
        if (g_driver == nullptr)
            return ERROR_OUTOFMEMORY;
        g_driver->idSequence = 1;
        g_driver->driver.EnumPrinters = printer_win_enum_printers;
        g_driver->driver.ReleaseEnumPrinters = printer_win_release_enum_printers;
        g_driver->driver.GetPrinter = printer_win_get_printer;
        g_driver->driver.AddRef = printer_win_add_ref_driver;
        g_driver->driver.ReleaseRef = printer_win_release_ref_driver;
    }
    printer_win_add_ref_driver(&g_driver->driver);
    *driver = &g_driver->driver;
    return CHANNEL_RC_OK;
}

namespace {

std::mutex g_foldersMutex;
std::string g_folders;  // empty: the defaults

std::vector<std::string> searchFolders()
{
    std::lock_guard<std::mutex> lock(g_foldersMutex);
    std::vector<std::string> out;
    if (!g_folders.empty()) {
        size_t start = 0;
        for (;;) {
            const size_t colon = g_folders.find(':', start);
            const std::string folder = g_folders.substr(start, colon == std::string::npos ? colon : colon - start);
            if (!folder.empty())
                out.push_back(folder);
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        return out;
    }
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return out;
    exe[n] = '\0';
    std::string dir(exe);
    dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    out.push_back(dir);
    out.push_back(dir + "/../lib/freerdp3");
    return out;
}

/** Add-in and subsystem names come from the session's arguments: only plain
 *  names may become part of a file name. */
bool plainName(const char *text)
{
    if (text == nullptr || *text == '\0' || strlen(text) > 64)
        return false;
    for (const char *c = text; *c != '\0'; ++c) {
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_'
              || *c == '-'))
            return false;
    }
    return true;
}

PVIRTUALCHANNELENTRY loadOwnAddin(LPCSTR name, LPCSTR subsystem, LPCSTR type, DWORD flags)
{
    if (!plainName(name) || type != nullptr || (subsystem != nullptr && !plainName(subsystem)))
        return nullptr;
    std::string file = std::string("lib") + name + "-client";
    std::string entryName;
    if (subsystem != nullptr) {
        file += std::string("-") + subsystem;
        entryName = std::string("freerdp_") + name + "_client_subsystem_entry";
    } else if (flags & FREERDP_ADDIN_CHANNEL_DYNAMIC) {
        entryName = "DVCPluginEntry";
    } else {
        return nullptr;
    }
    file += ".so";
    for (const std::string &folder : searchFolders()) {
        const std::string path = folder + "/" + file;
        if (access(path.c_str(), R_OK) != 0)
            continue;
        // Kept loaded for the life of the process, as FreeRDP keeps its add-ins.
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            WLog_ERR(TAG, "add-in %s: %s", path.c_str(), dlerror());
            continue;
        }
        void *entry = dlsym(handle, entryName.c_str());
        if (entry == nullptr) {
            WLog_ERR(TAG, "add-in %s has no %s", path.c_str(), entryName.c_str());
            dlclose(handle);
            continue;
        }
        WLog_INFO(TAG, "loaded add-in %s", path.c_str());
        return reinterpret_cast<PVIRTUALCHANNELENTRY>(entry);
    }
    return nullptr;
}

// FreeRDP's printer device, watched from its side of the channel. Its service
// entry is FreeRDP's own; the devices it registers get their requests and
// their end through the functions below first. All of FreeRDP's printer
// devices share one set of functions, kept here as they are seen.
std::atomic<PDEVICE_SERVICE_ENTRY> g_printerService{nullptr};
std::atomic<pcRegisterDevice> g_registerDevice{nullptr};
std::atomic<pcIRPRequest> g_deviceRequest{nullptr};
std::atomic<pcFreeDevice> g_deviceFree{nullptr};
std::atomic<pcIRPResponse> g_irpComplete{nullptr};
std::atomic<pcIRPResponse> g_irpDiscard{nullptr};

// FreeRDP's printer device keeps the requests it is given on a stack and
// its thread takes one per wake-up: requests that came while the thread was
// busy would be handled last first, or not until another one comes. So the
// device is given one request at a time, the next once it answered the one
// before; the others wait here in their order (under g_jobsMutex).
struct HeldRequest
{
    DEVICE *device;
    std::shared_ptr<JobState> job;  // a job's write: counted as the job's; null: as the device's other requests
    size_t size;
};
std::map<IRP *, HeldRequest> g_requests;          // every request given out or waiting
std::map<DEVICE *, std::deque<IRP *>> g_waiting;   // by device, in their order
std::map<DEVICE *, bool> g_busy;                   // the device has a request in hand
std::map<DEVICE *, size_t> g_otherHeld;            // bytes of the device's requests that are no job's writes
uint32_t g_refused = 0;                            // requests refused for kOtherHeldLimit, since the start

// What a request makes the device hold while it waits: the server's bytes
// of it, its record and the room of its answer. (Its buffer may be one that
// FreeRDP reuses, larger than the request: that room is FreeRDP's, held
// whatever the server sends, and counts as the request's bytes only.)
size_t requestCost(const IRP *irp)
{
    constexpr size_t kAnswerRoom = 256;
    size_t cost = sizeof(IRP) + kAnswerRoom;
    if (irp->input != nullptr)
        cost += Stream_Length(irp->input);
    return cost;
}

// Takes a finished or dropped request's bytes off what it was counted in
// (under g_jobsMutex).
void uncount(const HeldRequest &request)
{
    if (request.job) {
        request.job->held -= request.size;
    } else {
        auto other = g_otherHeld.find(request.device);
        if (other != g_otherHeld.end())
            other->second -= std::min(other->second, request.size);
    }
}

// The request is done with (answered or discarded): its count goes, and the
// device's next request, if any, is the one to hand over.
IRP *finishRequest(IRP *irp, DEVICE **device)
{
    std::lock_guard<std::mutex> lock(g_jobsMutex);
    auto it = g_requests.find(irp);
    if (it == g_requests.end())
        return nullptr;
    *device = it->second.device;
    uncount(it->second);
    g_requests.erase(it);
    std::deque<IRP *> &waiting = g_waiting[*device];
    if (waiting.empty()) {
        g_busy[*device] = false;
        return nullptr;
    }
    IRP *next = waiting.front();
    waiting.pop_front();
    return next;
}

void handOver(DEVICE *device, IRP *next)
{
    if (next != nullptr && g_deviceRequest.load()(device, next) != CHANNEL_RC_OK)
        WLog_ERR(TAG, "the printer device refused a request of the server");
}

// A request the device answers or discards through FreeRDP's @p response:
// done with, then the device's next one handed over.
UINT endHeldRequest(IRP *irp, const std::atomic<pcIRPResponse> &response)
{
    DEVICE *device = nullptr;
    IRP *next = finishRequest(irp, &device);
    const UINT rc = response.load()(irp);
    handOver(device, next);
    return rc;
}

UINT heldRequestComplete(IRP *irp)
{
    return endHeldRequest(irp, g_irpComplete);
}

UINT heldRequestDiscard(IRP *irp)
{
    return endHeldRequest(irp, g_irpDiscard);
}

// A write of a job that failed for holding too much: answered as done at
// once (its data dropped), as the device answers a failed job's writes.
UINT answerWriteAtOnce(IRP *irp)
{
    UINT32 length = 0;
    if (Stream_GetRemainingLength(irp->input) >= 4)
        Stream_Peek_UINT32(irp->input, length);
    irp->IoStatus = 0;  // STATUS_SUCCESS
    if (!Stream_EnsureRemainingCapacity(irp->output, 5))
        return g_irpDiscard.load()(irp);
    Stream_Write_UINT32(irp->output, length);
    Stream_Write_UINT8(irp->output, 0);  // padding
    return g_irpComplete.load()(irp);
}

// A request refused because the device holds too much of the server's
// other requests: answered at once as the device answers a request it
// cannot serve, with the fields of its kind's answer zeroed.
UINT refuseAtOnce(IRP *irp)
{
    size_t fields = 0;
    switch (irp->MajorFunction) {
    case IRP_MJ_CREATE:  // FileId, Information
    case IRP_MJ_CLOSE:   // padding
    case IRP_MJ_WRITE:   // Length, padding
        fields = 5;
        break;
    default:  // Length (read) or OutputBufferLength (device control)...
        fields = 4;
        break;
    }
    irp->IoStatus = 0xC000009A;  // STATUS_INSUFFICIENT_RESOURCES
    if (!Stream_EnsureRemainingCapacity(irp->output, fields))
        return g_irpDiscard.load()(irp);
    Stream_Zero(irp->output, fields);
    return g_irpComplete.load()(irp);
}

// Every request of the server to a printer, on the channel's thread. A
// job's write counts as the job's (kHeldLimit); any other request as the
// device's (kOtherHeldLimit).
UINT watchedDeviceRequest(DEVICE *device, IRP *irp)
{
    if (irp == nullptr || irp->Complete == nullptr || irp->Discard == nullptr)
        return g_deviceRequest.load()(device, irp);
    pcIRPResponse none = nullptr;
    g_irpComplete.compare_exchange_strong(none, irp->Complete);
    none = nullptr;
    g_irpDiscard.compare_exchange_strong(none, irp->Discard);
    std::vector<IRP *> answerNow;
    bool handNow = false;
    bool refuse = false;
    size_t otherHeld = 0;
    uint32_t refusals = 0;
    {
        std::lock_guard<std::mutex> lock(g_jobsMutex);
        HeldRequest held{device, nullptr, 0};
        if (irp->MajorFunction == IRP_MJ_WRITE && irp->input != nullptr) {
            auto job = g_jobs.find(irp->FileId);
            if (job != g_jobs.end()) {
                JobState &state = *job->second;
                const size_t size = Stream_GetRemainingLength(irp->input);
                if (!state.overflowed && state.held + size > kHeldLimit) {
                    state.overflowed = true;
                    state.abandon.store(true);
                    WLog_ERR(TAG, "Print job %" PRIu32 " holds more than %d MiB the print server did not take: "
                                  "it fails, its further data is dropped",
                             state.id, int(kHeldLimit >> 20));
                    // Its writes still waiting go at once too.
                    std::deque<IRP *> &waiting = g_waiting[device];
                    for (auto w = waiting.begin(); w != waiting.end();) {
                        auto request = g_requests.find(*w);
                        if (request != g_requests.end() && request->second.job == job->second) {
                            state.held -= request->second.size;
                            g_requests.erase(request);
                            answerNow.push_back(*w);
                            w = waiting.erase(w);
                        } else {
                            ++w;
                        }
                    }
                }
                if (state.overflowed) {
                    answerNow.push_back(irp);
                } else {
                    state.held += size;
                    held.job = job->second;
                    held.size = size;
                }
            }
        }
        if (!held.job && (answerNow.empty() || answerNow.back() != irp)) {
            const size_t cost = requestCost(irp);
            size_t &other = g_otherHeld[device];
            if (other + cost > kOtherHeldLimit) {
                refuse = true;
                otherHeld = other;
                refusals = g_refused == UINT32_MAX ? g_refused : ++g_refused;
            } else {
                other += cost;
                held.size = cost;
            }
        }
        if (!refuse && (answerNow.empty() || answerNow.back() != irp)) {
            g_requests[irp] = held;
            irp->Complete = heldRequestComplete;
            irp->Discard = heldRequestDiscard;
            if (g_busy[device]) {
                g_waiting[device].push_back(irp);
            } else {
                g_busy[device] = true;
                handNow = true;
            }
        }
    }
    UINT rc = CHANNEL_RC_OK;
    if (refuse) {
        if ((refusals & (refusals - 1)) == 0)
            WLog_ERR(TAG, "The printer device holds %zu bytes of the server's requests behind a print server that "
                          "does not take a job: request 0x%" PRIx32 " to file %" PRIu32 " refused; %" PRIu32
                          " such so far",
                     otherHeld, irp->MajorFunction, irp->FileId, refusals);
        rc = refuseAtOnce(irp);
    }
    for (IRP *w : answerNow) {
        const UINT answered = answerWriteAtOnce(w);
        if (w == irp)
            rc = answered;
    }
    if (handNow)
        rc = g_deviceRequest.load()(device, irp);
    return rc;
}

// The device's end: the connection ended or is made again. Its thread,
// which the end waits for, may be inside a print server call: every open
// job gives its calls up first, and a job still open is then abandoned with
// its printer (printer_win_release_ref_printer). Requests still waiting
// here are dropped unanswered, as the device drops its own.
UINT watchedDeviceFree(DEVICE *device)
{
    g_tearingDown = true;
    abandonAllJobs();
    std::deque<IRP *> waiting;
    {
        std::lock_guard<std::mutex> lock(g_jobsMutex);
        waiting.swap(g_waiting[device]);
        for (IRP *w : waiting) {
            auto request = g_requests.find(w);
            if (request != g_requests.end()) {
                uncount(request->second);
                g_requests.erase(request);
            }
        }
        g_waiting.erase(device);
        g_busy.erase(device);
    }
    for (IRP *w : waiting)
        g_irpDiscard.load()(w);
    const UINT rc = g_deviceFree.load()(device);
    std::lock_guard<std::mutex> lock(g_jobsMutex);
    g_waiting.erase(device);
    g_busy.erase(device);
    g_otherHeld.erase(device);
    return rc;
}

UINT watchedRegisterDevice(DEVMAN *devman, DEVICE *device)
{
    if (device != nullptr && device->IRPRequest != nullptr && device->Free != nullptr) {
        g_deviceRequest = device->IRPRequest;
        g_deviceFree = device->Free;
        device->IRPRequest = watchedDeviceRequest;
        device->Free = watchedDeviceFree;
    }
    return g_registerDevice.load()(devman, device);
}

// A printer device of a connection being made: the connection's devices
// start afresh.
UINT VCAPITYPE watchedPrinterService(PDEVICE_SERVICE_ENTRY_POINTS points)
{
    if (points == nullptr || points->RegisterDevice == nullptr)
        return g_printerService.load()(points);
    g_tearingDown = false;
    g_registerDevice = points->RegisterDevice;
    DEVICE_SERVICE_ENTRY_POINTS watched = *points;
    watched.RegisterDevice = watchedRegisterDevice;
    return g_printerService.load()(&watched);
}

} // namespace

extern "C" PVIRTUALCHANNELENTRY improved_freerdp_channels_load_static_addin_entry(LPCSTR name, LPCSTR subsystem,
                                                                                  LPCSTR type, DWORD flags)
{
    if (name != nullptr && subsystem != nullptr && strcmp(name, "printer") == 0
        && (strcmp(subsystem, "win") == 0 || strcmp(subsystem, "cups") == 0) && type == nullptr && flags == 0)
        return reinterpret_cast<PVIRTUALCHANNELENTRY>(reinterpret_cast<void *>(&win_freerdp_printer_client_subsystem_entry));
    // The viewer's run-time plug-in loader joins every session's drdynvc.
    if (name != nullptr && strcmp(name, DvcLoader::kShimName) == 0 && (flags & FREERDP_ADDIN_CHANNEL_DYNAMIC))
        return DvcLoader::shimEntry();
    PVIRTUALCHANNELENTRY entry = freerdp_channels_load_static_addin_entry(name, subsystem, type, flags);
    entry = SmartcardGuard::wrapEntry(name, subsystem, type, entry);
    if (entry != nullptr && name != nullptr && strcmp(name, "printer") == 0 && subsystem == nullptr && type != nullptr
        && strcmp(type, "DeviceServiceEntry") == 0) {
        g_printerService = reinterpret_cast<PDEVICE_SERVICE_ENTRY>(reinterpret_cast<void *>(entry));
        return reinterpret_cast<PVIRTUALCHANNELENTRY>(reinterpret_cast<void *>(&watchedPrinterService));
    }
    if (entry == nullptr)
        entry = loadOwnAddin(name, subsystem, type, flags);
    return RdpdrGuard::wrapEntry(name, subsystem, flags, RdpsndGuard::wrapEntry(name, subsystem, flags, entry));
}

extern "C" void kstv_addin_set_search_folders(const char *folders)
{
    std::lock_guard<std::mutex> lock(g_foldersMutex);
    g_folders = folders != nullptr ? folders : "";
}

extern "C" void printer_win_register_addin_provider(void)
{
    freerdp_register_addin_provider(improved_freerdp_channels_load_static_addin_entry, 0);
}
