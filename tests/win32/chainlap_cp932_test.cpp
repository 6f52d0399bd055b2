// chainlap.auf under code page 932, as a Japanese user's host runs it: lap copies whose stems end
// in double-byte characters, and a start point in a deep folder with Japanese names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "refhost/refhost.h"
#include "tests/cases/plugin_texts.h"

namespace {

const std::string kName = plugin_texts::kLapBaseName;
const int kDisplayNameSize = 128;
const int kStatusId = 2234;

::testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual)
{
    if (expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\n  expected " << refhost::hex(expected)
                                         << "\n  actual   " << refhost::hex(actual);
}

std::string display_name(int index)
{
    return std::string(refhost::record(index)->display_name, kDisplayNameSize);
}

std::string padded(const std::string& name)
{
    return name + std::string(kDisplayNameSize - name.size(), '\0');
}

// A lap copy takes its stem's whole last character. モ, ン and ル end in a byte that is itself a
// lead byte, ソ and 表 in a backslash byte: a single byte of any of them would leave half a
// character in the title and in hookwatch's status line for that filter.
TEST(ChainlapCp932, LapSuffixIsTheStemsWholeLastCharacter)
{
    ASSERT_EQ(932u, GetACP()) << "the test needs wine's code page 932 (LC_ALL=ja_JP.UTF-8)";
    struct Case {
        const char* stem;
        const char* suffix;
    } cases[] = {
        {"chainlap\x83\x82", "\x83\x82"},          // モ
        {"chainlap\x83\x93", "\x83\x93"},          // ン
        {"chainlap\x83\x8B", "\x83\x8B"},          // ル
        {"chainlap\x83\x5C", "\x83\x5C"},          // ソ
        {"chainlap\x95\x5C", "\x95\x5C"},          // 表
        {"chainlap2", "2"},
        {"chainlap\x83\x82" "2", "2"},             // モ2: a single byte after a double one
        {"\x95\x5C", "\x95\x5C"},                  // 表 alone
        {"\x83\x82\x83\x8B", "\x83\x8B"},          // モル: trail byte 82 is no lead byte here
    };
    for (const Case& c : cases) {
        const std::string file = std::string(c.stem) + ".auf";
        SCOPED_TRACE(refhost::hex(file));
        ASSERT_TRUE(refhost::start());
        ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap.auf"));
        ASSERT_TRUE(refhost::install_built("chainlap.auf", file.c_str()));
        ASSERT_TRUE(refhost::install_built("hookwatch.auf", "hookwatch.auf"));
        ASSERT_EQ(0, refhost::load_chain({"chainlap.auf", file, "hookwatch.auf"}));
        const std::string name = kName + c.suffix;
        EXPECT_TRUE(same_bytes(padded(name), display_name(1)));
        EXPECT_TRUE(same_bytes(padded(kName), display_name(0)));

        refhost::script_counter(true);
        refhost::counter_queue(1000);
        refhost::counter_queue(1000 + 123456);
        refhost::run_pass();
        EXPECT_TRUE(same_bytes(name + " sec:1.23456E-002", refhost::title(1)));

        refhost::set_track(2, 0, 1);
        EXPECT_TRUE(same_bytes(name + plugin_texts::kColon + plugin_texts::kHasProc,
                               refhost::child_text(2, kStatusId)));
        refhost::shutdown();
    }
}

// The module path of a start point in deep folders with Japanese names: under 260 characters,
// but over 259 bytes in code page 932. Read cut, the name would no longer be "chainlap.auf" and
// the start point would turn into a lap point that reads the whole counter.
TEST(ChainlapCp932, StartPointInADeepJapaneseFolder)
{
    ASSERT_EQ(932u, GetACP()) << "the test needs wine's code page 932 (LC_ALL=ja_JP.UTF-8)";
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    ASSERT_TRUE(n > 0 && n < sizeof temp);
    // 表示フォルダ three times: 18 characters, 36 bytes, two with a backslash trail byte.
    const std::string component =
        "\x95\x5C\x8E\xA6\x83\x74\x83\x48\x83\x8B\x83\x5F"
        "\x95\x5C\x8E\xA6\x83\x74\x83\x48\x83\x8B\x83\x5F"
        "\x95\x5C\x8E\xA6\x83\x74\x83\x48\x83\x8B\x83\x5F";
    std::vector<std::string> folders;
    std::string folder = std::string(temp) + "deep-" + std::to_string(GetCurrentProcessId());
    folders.push_back(folder);
    for (int i = 0; i < 7; ++i) folders.push_back(folder += "\\" + component);
    for (size_t i = 0; i + 1 < folders.size(); ++i)
        ASSERT_TRUE(CreateDirectoryA(folders[i].c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS)
            << i;

    ASSERT_TRUE(refhost::start(folder.c_str()));
    ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap.auf"));
    ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap2.auf"));
    ASSERT_EQ(0, refhost::load_chain({"chainlap.auf", "chainlap2.auf"}));

    // The condition itself: more than 259 bytes, fewer than 260 characters.
    char path[1024];
    DWORD bytes = GetModuleFileNameA(refhost::module(0), path, sizeof path);
    int characters = MultiByteToWideChar(CP_ACP, 0, path, (int)bytes, nullptr, 0);
    EXPECT_GT(bytes, 259u);
    EXPECT_LT(characters, 260);

    EXPECT_TRUE(same_bytes(padded(kName), display_name(0))) << "the start point keeps its name";
    EXPECT_TRUE(same_bytes(padded(kName + "2"), display_name(1)));
    refhost::script_counter(true);
    refhost::counter_queue(1000);
    refhost::counter_queue(1000 + 123456);
    refhost::run_pass();
    EXPECT_TRUE(same_bytes(kName + "2 sec:1.23456E-002", refhost::title(1)))
        << "the lap point measures from the start point's capture";
    EXPECT_TRUE(same_bytes(kName, refhost::title(0))) << "the start point shows no reading";

    refhost::shutdown();
    for (size_t i = folders.size() - 1; i-- > 0;) RemoveDirectoryA(folders[i].c_str());
}

}  // namespace
