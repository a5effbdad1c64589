#pragma once

#include <QtGlobal>

#include <chrono>

/**
 * What one guest can make the printer redirection hold and run: the print
 * files it announces are refused beyond these sizes and counts, and a
 * document that Ghostscript cannot convert in time fails.
 */
struct PrintLimits {
    /** Largest announced print file, in bytes. */
    qint64 maxFileSize = qint64(256) << 20;
    /** Transfers in progress at once. */
    int maxTransfers = 8;
    /** Announced bytes of every transfer in progress together. */
    qint64 maxBytesInFlight = qint64(512) << 20;
    /** Largest piece of a print file asked for at once, whatever the
     *  announced segment size: its base64 answer stays well inside a frame. */
    int maxPieceSize = 16 << 20;
    /** Port bytes waiting for the worker together (it may be busy with a
     *  conversion meanwhile); room for one frame of the largest payload. */
    qint64 maxQueuedFrameBytes = qint64(128) << 20;
    /** Largest converted document sent to the print queue, in bytes (it goes
     *  from its file in pieces, never whole in memory). */
    qint64 maxConvertedSize = qint64(512) << 20;
    /** Bytes of every file one Ghostscript conversion has written together,
     *  its output and its scratch files: the converted document's bound, and
     *  as much again for the copies of its streams that pdfwrite keeps in
     *  scratch files until it writes them out. Each file alone stays under
     *  maxConvertedSize. Where the temporary folder is a tmpfs these bytes
     *  are memory: a document that draws pages without end would otherwise
     *  fill it (some 40 MB a second) until the time limit. */
    qint64 conversionFiles = qint64(1) << 30;
    /** Memory (address space) one Ghostscript conversion may take beyond
     *  the viewer's own when it starts, in bytes. */
    qint64 conversionMemory = qint64(1) << 30;
    /** Longest time a call to the print server may go without progress. */
    std::chrono::milliseconds printServerStall{std::chrono::seconds(30)};
    /** Longest Ghostscript conversion of one document. */
    std::chrono::milliseconds conversionTime{std::chrono::minutes(2)};
};
