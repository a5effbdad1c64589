#ifndef KSTV_CORE_COMPRESSOR_H
#define KSTV_CORE_COMPRESSOR_H

#include <QByteArray>

/** bzip2 streams (libbz2). */
class Compressor
{
public:
    /** The decompressed bytes, produced in 8192-byte steps; a null array on
     *  any error, a truncated stream or an output beyond @p maxSize bytes.
     *  @p error, when given, receives the libbz2 code of the failure (0 on
     *  success). */
    static QByteArray decompress(const QByteArray &data, int *error = nullptr,
                                 qsizetype maxSize = 256 * 1024 * 1024);
    static QByteArray compress(const QByteArray &data, int blockSize100k = 9);
};

#endif
