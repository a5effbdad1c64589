#include "printer_win.h"

#include "dvc_loader.h"
#include "rdpsnd_guard.h"

#include "localprinters.h"

#include <freerdp/channels/log.h>
#include <freerdp/client/channels.h>
#include <freerdp/log.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>

#include <cstdlib>
#include <cstring>
#include <ctime>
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

struct WinPrintJob
{
    rdpPrintJob printJob;  // must stay first
    char *documentName;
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
// engine's stop.
LocalPrinters::Wait jobWait()
{
    LocalPrinters::Wait wait;
    wait.stop = &g_stopping;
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
        WLog_ERR(TAG, "WritePrinter error res=%s", error.toUtf8().constData());
        WLog_ERR(TAG, "Print job %" PRIu32 " (%s) on [%s] failed: nothing of it is printed, the rest of its data is dropped",
                 job->printJob.id, job->documentName ? job->documentName : "(null)", job->printJob.printer->name);
        job->failed = true;
        job->job.reset();
        return CHANNEL_RC_OK;
    }
    WLog_INFO(TAG, "WritePrinter written %d of %d", int(size), int(size));
    return CHANNEL_RC_OK;
}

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
    reinterpret_cast<WinPrinter *>(job->printJob.printer)->printjob = nullptr;
    free(job->documentName);
    delete job;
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
    job->job = LocalPrinters::Job::start(printer->queue, QString::fromUtf8(job->documentName ? job->documentName : ""),
                                         printer->dataType == DataType::Raw, &error, jobWait());
    if (!job->job) {
        WLog_ERR(TAG, "StartDocPrinter error res=%s", error.toUtf8().constData());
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
        printer_win_close_printjob(&printer->printjob->printJob);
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
    if (entry == nullptr)
        entry = loadOwnAddin(name, subsystem, type, flags);
    return RdpsndGuard::wrapEntry(name, subsystem, flags, entry);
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
