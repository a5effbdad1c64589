#include "platform/fileversion.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Every offset and size comes from the file and is checked against the
 * file's size before anything is read; a read never goes past the end. */

typedef struct {
    int fd;                   /* read with pread when >= 0 */
    const unsigned char *mem; /* else read from here */
    uint64_t size;
} Source;

static int read_at(const Source *src, uint64_t offset, void *out, size_t length)
{
    if (offset > src->size || length > src->size - offset)
        return -ENODATA;
    if (src->fd < 0) {
        memcpy(out, src->mem + offset, length);
        return 0;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(src->fd, (unsigned char *)out + done, length - done, (off_t)(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return -ENODATA; /* the file shrank */
        done += (size_t)n;
    }
    return 0;
}

typedef struct {
    int big_endian;
    int wide; /* ELF64 */
} Layout;

static uint64_t field(const Layout *l, const unsigned char *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= (uint64_t)p[l->big_endian ? bytes - 1 - i : i] << (8 * i);
    return v;
}

typedef struct {
    uint32_t name;
    uint32_t type;
    uint64_t offset;
    uint64_t size;
} Section;

#define SHT_NOBITS_TYPE 8

static int read_section(const Source *src, const Layout *l, uint64_t table, uint64_t entsize, uint64_t index,
                        Section *s)
{
    unsigned char h[64];
    const int rc = read_at(src, table + index * entsize, h, l->wide ? 64 : 40);
    if (rc < 0)
        return rc;
    s->name = (uint32_t)field(l, h, 4);
    s->type = (uint32_t)field(l, h + 4, 4);
    s->offset = l->wide ? field(l, h + 0x18, 8) : field(l, h + 0x10, 4);
    s->size = l->wide ? field(l, h + 0x20, 8) : field(l, h + 0x14, 4);
    return 0;
}

static int find_version(const Source *src, char *version, size_t size)
{
    unsigned char ident[64];
    if (src->size < 52)
        return -ENODATA;
    int rc = read_at(src, 0, ident, 16);
    if (rc < 0)
        return rc;
    if (memcmp(ident, "\177ELF", 4) != 0 || (ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2)
        || ident[6] != 1)
        return -ENODATA;
    const Layout l = {ident[5] == 2, ident[4] == 2};
    rc = read_at(src, 0, ident, l.wide ? 64 : 52);
    if (rc < 0)
        return rc;
    const uint64_t shoff = l.wide ? field(&l, ident + 0x28, 8) : field(&l, ident + 0x20, 4);
    const unsigned char *tail = ident + (l.wide ? 0x3A : 0x2E);
    const uint64_t entsize = field(&l, tail, 2);
    const uint64_t count = field(&l, tail + 2, 2);
    const uint64_t strndx = field(&l, tail + 4, 2);
    /* Section 0 is the null section; extended numbering (count 0 or index
     * SHN_XINDEX) is not used by the suite's programs. */
    if (count < 2 || strndx == 0 || strndx >= count || entsize < (uint64_t)(l.wide ? 64 : 40))
        return -ENODATA;
    if (shoff > src->size || count * entsize > src->size - shoff)
        return -ENODATA;

    Section names;
    rc = read_section(src, &l, shoff, entsize, strndx, &names);
    if (rc < 0)
        return rc;
    if (names.type == SHT_NOBITS_TYPE || names.offset > src->size || names.size > src->size - names.offset)
        return -ENODATA;

    static const char wanted[] = PLATFORM_VERSION_SECTION;
    for (uint64_t i = 1; i < count; ++i) {
        Section s;
        rc = read_section(src, &l, shoff, entsize, i, &s);
        if (rc < 0)
            return rc;
        if (s.name >= names.size || names.size - s.name < sizeof(wanted))
            continue;
        char name[sizeof(wanted)];
        rc = read_at(src, names.offset + s.name, name, sizeof(name));
        if (rc < 0)
            return rc;
        if (memcmp(name, wanted, sizeof(wanted)) != 0)
            continue;
        if (s.type == SHT_NOBITS_TYPE || s.size == 0 || s.size > PLATFORM_VERSION_SECTION_MAX)
            return -ENODATA;
        char text[PLATFORM_VERSION_SECTION_MAX + 1];
        rc = read_at(src, s.offset, text, (size_t)s.size);
        if (rc < 0)
            return rc;
        text[s.size] = '\0';
        /* The text ends at its terminator; what follows is padding. */
        const size_t length = strlen(text);
        if (length == 0)
            return -ENODATA;
        for (size_t k = 0; k < length; ++k) {
            if ((unsigned char)text[k] < 0x20 || (unsigned char)text[k] > 0x7e)
                return -ENODATA;
        }
        if (length >= size)
            return -ENAMETOOLONG;
        memcpy(version, text, length + 1);
        return 0;
    }
    return -ENODATA;
}

int platform_image_version(const void *image, size_t image_size, char *version, size_t size)
{
    if ((!image && image_size) || !version || size == 0)
        return -EINVAL;
    version[0] = '\0';
    const Source src = {-1, (const unsigned char *)image, image_size};
    return find_version(&src, version, size);
}

int platform_file_version(const char *path, char *version, size_t size)
{
    if (!path || !version || size == 0)
        return -EINVAL;
    version[0] = '\0';
    /* O_NONBLOCK: a FIFO named like a program must not hold the caller. */
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -errno;
    struct stat st;
    int rc;
    if (fstat(fd, &st) != 0) {
        rc = -errno;
    } else if (!S_ISREG(st.st_mode)) {
        rc = -EINVAL;
    } else {
        const Source src = {fd, NULL, (uint64_t)st.st_size};
        rc = find_version(&src, version, size);
        if (rc < 0)
            version[0] = '\0';
    }
    close(fd);
    return rc;
}
