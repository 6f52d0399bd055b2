// The plug-ins' version resources, read back through the calls a file's properties page makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "refhost/refhost.h"

namespace {

// Loads the version block of three built plug-ins into memory and checks it in two layers. The
// fixed numeric header comes first, then the strings, whose lookup path is built from the language
// and code page the block itself declares. A failed ASSERT leaves the whole test, so later
// plug-ins go unchecked, while a failed EXPECT lets the remaining checks run.
struct VersionString {
    const char* key;
    std::string expected;  // empty: any non-empty text
};

TEST(VersionResource, PluginsShowVersionNameAndDescription)
{
    for (std::string plugin : {"chainlap", "hookwatch", "chainwatch"}) {
        SCOPED_TRACE(plugin);
        std::string path = refhost::built_auf((plugin + ".auf").c_str());
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
        ASSERT_GT(size, 0u) << path << ": no version resource, error " << GetLastError();
        std::vector<char> data(size);
        ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, data.data()));

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        // The query returns a pointer into data, not a copy, so data has to outlive fixed,
        // translation and value.
        ASSERT_TRUE(VerQueryValueA(data.data(), "\\", (void**)&fixed, &length));
        ASSERT_EQ(length, sizeof *fixed);
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        // The high word is the major number and the low word the minor: 0x00010001 is 1 and 1.
        EXPECT_EQ(fixed->dwFileVersionMS, 0x00010001u) << "file version 1.1";
        EXPECT_EQ(fixed->dwFileVersionLS, 0u) << "file version x.x.0.0";
        EXPECT_EQ(fixed->dwProductVersionMS, 0x00010001u) << "product version 1.1";
        EXPECT_EQ(fixed->dwProductVersionLS, 0u);
        EXPECT_EQ(fixed->dwFileType, (DWORD)VFT_DLL);

        // The string table the properties page picks: the one the translation list names.
        WORD* translation = nullptr;
        ASSERT_TRUE(VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", (void**)&translation,
                                   &length));
        // The length is in bytes, and one language and code page pair is two WORDs, hence 4.
        ASSERT_GE(length, 4u);
        EXPECT_EQ(translation[0], 0x0409) << "language: English (United States)";
        EXPECT_EQ(translation[1], 1200) << "code page: Unicode";

        const VersionString strings[] = {
            {"FileVersion", "1.1.0.0"},
            {"ProductVersion", "1.1.0.0"},
            {"OriginalFilename", plugin + ".auf"},
            {"InternalName", plugin},
            {"FileDescription", ""},
            {"ProductName", ""},
        };
        for (const VersionString& s : strings) {
            char query[64];  // "\StringFileInfo\040904B0\" and the longest key, 16 bytes
            // With 0x0409 and 1200, which is 0x04B0, the path for InternalName is
            // \StringFileInfo\040904B0\InternalName.
            snprintf(query, sizeof query, "\\StringFileInfo\\%04X%04X\\%s", translation[0],
                     translation[1], s.key);
            char* value = nullptr;
            // A missing string is recorded and skipped, so the other keys are still checked and a
            // null value is never read.
            if (!VerQueryValueA(data.data(), query, (void**)&value, &length) || !value) {
                ADD_FAILURE() << s.key << ": missing";
                continue;
            }
            if (s.expected.empty())
                EXPECT_STRNE(value, "") << s.key;
            else
                EXPECT_EQ(std::string(value), s.expected) << s.key;
        }
    }
}

}  // namespace
