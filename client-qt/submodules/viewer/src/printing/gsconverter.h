#pragma once

#include "printlimits.h"
#include "stopflag.h"

#include <QString>

#include <atomic>
#include <chrono>

/**
 * Ghostscript through its library interface: turns a downloaded document
 * into the format the print queue takes (PDF, Ghostscript's pdfwrite).
 *
 * The document comes from the guest, so the interpreter runs in a child
 * process of its own: a document that never ends (a PostScript loop) is
 * killed at the time limit or when the caller cancels, one that keeps taking
 * memory fails at the child's memory bound, one that keeps writing fails at
 * the bound of its files (each file's and all together), and a crash of the
 * interpreter fails the conversion instead of the viewer.
 */
class GSConverter {
public:
    /** How a conversion ended. */
    enum class Result { Converted, Failed, TimedOut, Cancelled, OutOfMemory, FileTooLarge, FilesTooLarge };

    /** Bounds of one conversion. */
    struct Control {
        std::chrono::milliseconds timeLimit = PrintLimits().conversionTime;
        /** Address space the conversion may add to the viewer's, in bytes. */
        qint64 memoryLimit = PrintLimits().conversionMemory;
        /** Largest file the conversion may write (its output, any scratch
         *  file), in bytes; past it the conversion ends (FileTooLarge). */
        qint64 fileLimit = PrintLimits().maxConvertedSize;
        /** Bytes of all the files it writes together (FilesTooLarge past it). */
        qint64 filesLimit = PrintLimits().conversionFiles;
        /** Set from any thread to end the conversion; null when nobody cancels. */
        const StopFlag *cancel = nullptr;
    };

    /** Whether the Ghostscript library is revision 10000 or newer. */
    static bool checkVersion();
    static bool revisionAccepted(long revision) { return revision > 9999; }
    /** Converts input; returns the output path, or an empty text on failure
     *  (how it ended in @p result when given). Blocks until the conversion
     *  ends, the time limit passes or @p control's flag is set. */
    static QString convert2PdfWrite(const QString &input, const Control &control, Result *result);
    /** The same with the default time limit and no cancelling. */
    static QString convert2PdfWrite(const QString &input);
    /** Output name beside input: its base name up to the first ".", then ".pdfwrite". */
    static QString outputPathFor(const QString &input);

private:
    // Run in the conversion's child process: they pass Ghostscript's output
    // to the viewer, which logs it.
    static int gsdllStdout(void *handle, const char *str, int len);
    static int gsdllStderr(void *handle, const char *str, int len);
};
