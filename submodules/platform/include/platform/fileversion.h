/* The version a program file carries without being run (the Windows file
 * version resource). The suite's programs keep their version text, the same
 * text their --version prints, in the ELF section PLATFORM_VERSION_SECTION;
 * CMake's kstv_version_section() puts it there. */
#ifndef KSTV_PLATFORM_FILEVERSION_H
#define KSTV_PLATFORM_FILEVERSION_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLATFORM_VERSION_SECTION ".kstv_version"
/* The largest section taken, padding included; a larger one is no version. */
#define PLATFORM_VERSION_SECTION_MAX 256

/* 0 and the zero-terminated version text of the program file `path` in
 * `version`; -ENODATA when the file is no ELF file, is malformed or has no
 * (valid) version section; -ENAMETOOLONG when the buffer is too small;
 * -EINVAL for bad arguments or a file that is not a regular file; else the
 * negative errno of opening or reading. The file is only read. */
int platform_file_version(const char *path, char *version, size_t size);

/* The same for a file image already in memory. */
int platform_image_version(const void *image, size_t image_size, char *version, size_t size);

#ifdef __cplusplus
}
#endif

#endif
