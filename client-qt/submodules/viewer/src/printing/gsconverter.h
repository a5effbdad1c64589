#pragma once

#include <QString>

/**
 * Ghostscript through its library interface: turns a downloaded document
 * into the format the print queue takes (PDF, Ghostscript's pdfwrite).
 */
class GSConverter {
public:
    /** Whether the Ghostscript library is revision 10000 or newer. */
    static bool checkVersion();
    static bool revisionAccepted(long revision) { return revision > 9999; }
    /** Converts input; returns the output path, or an empty text on failure. */
    static QString convert2PdfWrite(const QString &input);
    /** Output name beside input: its base name up to the first ".", then ".pdfwrite". */
    static QString outputPathFor(const QString &input);

private:
    static int gsdllStdout(void *handle, const char *str, int len);
    static int gsdllStderr(void *handle, const char *str, int len);
};
