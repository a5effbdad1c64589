#include "core/compressor.h"

#include <bzlib.h>

#include <cstring>

QByteArray Compressor::decompress(const QByteArray &data, int *error, qsizetype maxSize)
{
    constexpr int step = 8192;
    bz_stream stream;
    memset(&stream, 0, sizeof stream);
    int rc = BZ2_bzDecompressInit(&stream, 0, 0);
    if (rc != BZ_OK) {
        if (error)
            *error = rc;
        return QByteArray();
    }
    stream.next_in = const_cast<char *>(data.constData());
    stream.avail_in = unsigned(data.size());
    QByteArray out;
    char buffer[step];
    for (;;) {
        stream.next_out = buffer;
        stream.avail_out = step;
        rc = BZ2_bzDecompress(&stream);
        out.append(buffer, step - int(stream.avail_out));
        if (rc == BZ_STREAM_END)
            break;
        if (rc != BZ_OK)
            break;
        if (out.size() > maxSize) {
            rc = BZ_MEM_ERROR;
            break;
        }
        // No input left and no output made: the stream stops before its end.
        if (stream.avail_in == 0 && stream.avail_out == step) {
            rc = BZ_UNEXPECTED_EOF;
            break;
        }
    }
    BZ2_bzDecompressEnd(&stream);
    if (rc != BZ_STREAM_END) {
        if (error)
            *error = rc;
        return QByteArray();
    }
    if (error)
        *error = 0;
    if (out.isNull())
        out = QByteArray("");
    return out;
}

QByteArray Compressor::compress(const QByteArray &data, int blockSize100k)
{
    unsigned int size = unsigned(data.size() + data.size() / 100 + 600);
    QByteArray out(int(size), '\0');
    const int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char *>(data.constData()),
                                            unsigned(data.size()), blockSize100k, 0, 0);
    if (rc != BZ_OK)
        return QByteArray();
    out.resize(int(size));
    return out;
}
