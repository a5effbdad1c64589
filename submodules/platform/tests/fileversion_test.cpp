#include <gtest/gtest.h>

#include <platform/fileversion.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<unsigned char> Image;

void put(Image &img, size_t at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        img[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Offsets of the little ELF64 file below.
const size_t kNames = 64;        // ".shstrtab" and ".kstv_version"
const size_t kText = 96;         // the version text
const size_t kTable = 128;       // three section headers
const size_t kVersionHeader = kTable + 2 * 64;

// A minimal little-endian ELF64 file: the null section, the section names
// and the version section holding `text` (terminator and padding included).
Image elfWith(const std::string &text)
{
    Image img(kTable + 3 * 64, 0);
    const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(img.data(), ident, sizeof(ident));
    put(img, 0x10, 2, 2);       // ET_EXEC
    put(img, 0x12, 62, 2);      // x86-64
    put(img, 0x14, 1, 4);
    put(img, 0x28, kTable, 8);  // e_shoff
    put(img, 0x34, 64, 2);      // e_ehsize
    put(img, 0x3A, 64, 2);      // e_shentsize
    put(img, 0x3C, 3, 2);       // e_shnum
    put(img, 0x3E, 1, 2);       // e_shstrndx
    const char names[] = "\0.shstrtab\0.kstv_version";
    std::memcpy(img.data() + kNames, names, sizeof(names));
    std::memcpy(img.data() + kText, text.data(), std::min<size_t>(text.size(), 32));
    // [1] .shstrtab
    put(img, kTable + 64 + 0, 1, 4);
    put(img, kTable + 64 + 4, 3, 4);  // SHT_STRTAB
    put(img, kTable + 64 + 0x18, kNames, 8);
    put(img, kTable + 64 + 0x20, sizeof(names), 8);
    // [2] .kstv_version
    put(img, kVersionHeader + 0, 11, 4);
    put(img, kVersionHeader + 4, 1, 4);  // SHT_PROGBITS
    put(img, kVersionHeader + 0x18, kText, 8);
    put(img, kVersionHeader + 0x20, 32, 8);
    return img;
}

int imageVersion(const Image &img, std::string *out)
{
    char v[PLATFORM_VERSION_SECTION_MAX + 1];
    const int rc = platform_image_version(img.data(), img.size(), v, sizeof(v));
    *out = v;
    return rc;
}

std::string writeTemp(const Image &img)
{
    char path[] = "/tmp/kstv-fileversion-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, img.data(), img.size()), static_cast<ssize_t>(img.size()));
    close(fd);
    return path;
}

int fileVersion(const std::string &path, std::string *out)
{
    char v[PLATFORM_VERSION_SECTION_MAX + 1];
    const int rc = platform_file_version(path.c_str(), v, sizeof(v));
    *out = v;
    return rc;
}

TEST(PlatformFileVersion, SectionOfAWellFormedFile)
{
    const Image img = elfWith(std::string("7.0.2.26257\0\0\0", 14));
    std::string v;
    EXPECT_EQ(imageVersion(img, &v), 0);
    EXPECT_EQ(v, "7.0.2.26257");
    const std::string path = writeTemp(img);
    EXPECT_EQ(fileVersion(path, &v), 0);
    EXPECT_EQ(v, "7.0.2.26257");
    unlink(path.c_str());

    char small[5];
    EXPECT_EQ(platform_image_version(img.data(), img.size(), small, sizeof(small)), -ENAMETOOLONG);
    EXPECT_EQ(platform_file_version(nullptr, small, sizeof(small)), -EINVAL);
}

// Hostile and truncated files give no version, read nothing outside the file
// (the sanitizer build checks) and never crash.
TEST(PlatformFileVersion, MalformedFilesGiveNoVersion)
{
    const struct {
        const char *what;
        std::function<void(Image &)> spoil;
    } cases[] = {
        {"empty file", [](Image &i) { i.clear(); }},
        {"not ELF", [](Image &i) { i = Image{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}; i.resize(300, ' '); }},
        {"bad magic", [](Image &i) { i[1] = 'X'; }},
        {"unknown class", [](Image &i) { i[4] = 3; }},
        {"unknown byte order", [](Image &i) { i[5] = 0; }},
        {"truncated header", [](Image &i) { i.resize(40); }},
        {"truncated section table", [](Image &i) { i.resize(kTable + 100); }},
        {"table offset past the end", [](Image &i) { put(i, 0x28, i.size() + 1, 8); }},
        {"table offset wraps", [](Image &i) { put(i, 0x28, UINT64_MAX - 10, 8); }},
        {"no sections", [](Image &i) { put(i, 0x3C, 0, 2); }},
        {"extended numbering", [](Image &i) { put(i, 0x3E, 0xffff, 2); }},
        {"name table index past the count", [](Image &i) { put(i, 0x3E, 3, 2); }},
        {"short section entries", [](Image &i) { put(i, 0x3A, 16, 2); }},
        {"name table past the end", [](Image &i) { put(i, kTable + 64 + 0x18, i.size() - 4, 8); }},
        {"name table huge", [](Image &i) { put(i, kTable + 64 + 0x20, UINT64_MAX, 8); }},
        {"name offset past the table", [](Image &i) { put(i, kVersionHeader, 0xffffffff, 4); }},
        {"name cut by the table's end", [](Image &i) { put(i, kTable + 64 + 0x20, 20, 8); }},
        {"section offset past the end", [](Image &i) { put(i, kVersionHeader + 0x18, i.size() + 8, 8); }},
        {"section runs past the end", [](Image &i) { put(i, kVersionHeader + 0x18, i.size() - 8, 8); }},
        {"section offset wraps", [](Image &i) { put(i, kVersionHeader + 0x18, UINT64_MAX - 4, 8); }},
        {"huge section", [](Image &i) { put(i, kVersionHeader + 0x20, UINT64_MAX, 8); }},
        {"section over the cap", [](Image &i) {
             i.resize(i.size() + 4096, 'x');
             put(i, kVersionHeader + 0x18, i.size() - 4096, 8);
             put(i, kVersionHeader + 0x20, PLATFORM_VERSION_SECTION_MAX + 1, 8);
         }},
        {"empty section", [](Image &i) { put(i, kVersionHeader + 0x20, 0, 8); }},
        {"section without data", [](Image &i) { put(i, kVersionHeader + 4, 8, 4); }},  // SHT_NOBITS
        {"empty text", [](Image &i) { i[kText] = 0; }},
        {"control characters", [](Image &i) { i[kText + 1] = '\n'; }},
        {"other section name", [](Image &i) { i[kNames + 12] = 'X'; }},
    };
    for (const auto &c : cases) {
        Image img = elfWith("1.2.3.4");
        c.spoil(img);
        std::string v = "unset";
        EXPECT_EQ(imageVersion(img, &v), -ENODATA) << c.what;
        EXPECT_EQ(v, "") << c.what;
        const std::string path = writeTemp(img);
        EXPECT_EQ(fileVersion(path, &v), -ENODATA) << c.what;
        EXPECT_EQ(v, "") << c.what;
        unlink(path.c_str());
    }
}

TEST(PlatformFileVersion, OnlyRegularFilesAreRead)
{
    std::string v;
    EXPECT_EQ(fileVersion("/nonexistent/pane-viewer", &v), -ENOENT);
    EXPECT_EQ(fileVersion("/tmp", &v), -EINVAL);
    // A FIFO has no writer: reading it would block; it is refused at once.
    const std::string fifo = "/tmp/kstv-fileversion-fifo-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(fileVersion(fifo, &v), -EINVAL);
    unlink(fifo.c_str());
}

// The suite's programs carry the version text their --version prints.
TEST(PlatformFileVersion, ProgramsCarryTheVersionTheyPrint)
{
    const char *bin = std::getenv("KSTV_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    for (const char *program : {"pane-viewer", "pane-proxy", "kestravon-client", "kestravon-qbus"}) {
        const std::string path = std::string(bin) + "/bin/" + program;
        std::string fromFile;
        ASSERT_EQ(fileVersion(path, &fromFile), 0) << path;
        const std::string command = "QT_QPA_PLATFORM=offscreen '" + path + "' --version 2>/dev/null";
        FILE *p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[256] = {};
        ASSERT_NE(fgets(line, sizeof(line), p), nullptr) << path;
        EXPECT_EQ(pclose(p), 0) << path;
        std::string printed(line);
        while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r'))
            printed.pop_back();
        // The client prints its name before the version.
        const size_t blank = printed.rfind(' ');
        if (blank != std::string::npos)
            printed.erase(0, blank + 1);
        EXPECT_EQ(fromFile, printed) << path;
    }
}

// A program linked with --gc-sections keeps its version section.
TEST(PlatformFileVersion, SectionSurvivesSectionGarbageCollection)
{
    std::string v;
    EXPECT_EQ(fileVersion(KSTV_GC_PROGRAM, &v), 0);
    EXPECT_EQ(v, "5.4.3.2109");
}

} // namespace
