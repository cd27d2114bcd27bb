// The view command's output file: a destination is replaced only where nobody could tell the new
// file from the old one, and wherever a replacement cannot complete the text still arrives, written
// in place, as the plain truncate-and-write would have delivered it. Nothing killed halfway leaves
// a named copy of the text behind.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/temporary_directory.hpp"
#include "output_file.hpp"

namespace quillbox {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryDirectory;

// ---------------------------------------------------------------------------------------------
// The decision, from what `prepare` saw.

struct StrategyCase {
    std::string name;
    std::function<void(FileFacts&, NewFileFacts&)> change;
    WriteStrategy expected;
};

std::ostream& operator<<(std::ostream& out, const StrategyCase& c) { return out << c.name; }

class WriteStrategyTest : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(WriteStrategyTest, ReplacesOnlyWhereNothingWouldChange) {
    // A group-shared file of the caller's, in a directory that gives new files that same group.
    FileFacts destination{.regular = true, .mount_root = false, .extended_attributes = false, .links = 1,
                          .owner = 1000, .group = 100, .mode = 0660};
    NewFileFacts new_file{.path_is_symbolic_link = false, .directory_writable = true, .owner = 1000, .group = 100};
    GetParam().change(destination, new_file);
    EXPECT_EQ(choose_write_strategy(destination, new_file), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, WriteStrategyTest,
    ::testing::Values(
        StrategyCase{"nothing_differs", [](FileFacts&, NewFileFacts&) {}, WriteStrategy::Replace},
        StrategyCase{"mount_point", [](FileFacts& d, NewFileFacts&) { d.mount_root = true; }, WriteStrategy::InPlace},
        StrategyCase{"another_owner", [](FileFacts& d, NewFileFacts&) { d.owner = 0; }, WriteStrategy::InPlace},
        StrategyCase{"another_group", [](FileFacts& d, NewFileFacts&) { d.group = 0; }, WriteStrategy::InPlace},
        StrategyCase{"directory_hands_down_another_group", [](FileFacts&, NewFileFacts& n) { n.group = 50; },
                     WriteStrategy::InPlace},
        StrategyCase{"extended_attributes", [](FileFacts& d, NewFileFacts&) { d.extended_attributes = true; },
                     WriteStrategy::InPlace},
        StrategyCase{"second_name", [](FileFacts& d, NewFileFacts&) { d.links = 2; }, WriteStrategy::InPlace},
        StrategyCase{"symbolic_link", [](FileFacts&, NewFileFacts& n) { n.path_is_symbolic_link = true; },
                     WriteStrategy::InPlace},
        StrategyCase{"directory_not_writable", [](FileFacts&, NewFileFacts& n) { n.directory_writable = false; },
                     WriteStrategy::InPlace},
        StrategyCase{"set_group_id", [](FileFacts& d, NewFileFacts&) { d.mode = 02750; }, WriteStrategy::InPlace},
        StrategyCase{"sticky", [](FileFacts& d, NewFileFacts&) { d.mode = 01644; }, WriteStrategy::InPlace},
        StrategyCase{"not_a_regular_file", [](FileFacts& d, NewFileFacts&) { d.regular = false; },
                     WriteStrategy::InPlace},
        // What `prepare` could not read about the file counts against replacing it.
        StrategyCase{"unknown", [](FileFacts& d, NewFileFacts&) { d = FileFacts{}; }, WriteStrategy::InPlace}),
    [](const ::testing::TestParamInfo<StrategyCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------------------------
// Real files.

constexpr std::string_view kText = "secret note";

void write_file(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

std::string read_file(const fs::path& path) {
    std::ostringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
}

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct stat status_of(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status;
}

Result<void> deliver(const fs::path& path, std::string_view text) {
    auto file = OutputFile::prepare(path.string());
    if (!file) return propagate(file);
    return file->write(text);
}

// A group the caller may give a file but that new files do not get, if there is one.
std::optional<gid_t> another_group() {
    if (::geteuid() == 0) return ::getegid() == 1 ? 2 : 1;
    std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
    groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
    for (const gid_t group : groups) {
        if (group != ::getegid()) return group;
    }
    return std::nullopt;
}

// Something a new file would not have, given to `path`; false where this machine cannot give it.
struct KeptAttributeCase {
    std::string name;
    std::function<bool(const fs::path& path)> give;
    std::function<bool(const fs::path& path)> still_there;
};

std::ostream& operator<<(std::ostream& out, const KeptAttributeCase& c) { return out << c.name; }

class KeptAttributeTest : public ::testing::TestWithParam<KeptAttributeCase> {};

// A replacement would drop it (a group-shared 0640 file would stop being readable by its group, an
// ACL or a security label would vanish), so the file is written in place and keeps its inode.
TEST_P(KeptAttributeTest, IsWrittenInPlace) {
    TemporaryDirectory directory;
    const fs::path path = directory.path() / "shared.txt";
    write_file(path, "previous content");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (!GetParam().give(path)) GTEST_SKIP() << "not possible on this machine";
    const ino_t inode = status_of(path).st_ino;

    ASSERT_TRUE(deliver(path, kText).has_value());
    EXPECT_EQ(read_file(path), kText);
    EXPECT_TRUE(GetParam().still_there(path));
    EXPECT_EQ(status_of(path).st_mode & 07777, 0640u);
    EXPECT_EQ(status_of(path).st_ino, inode);
    EXPECT_EQ(names_in(directory.path()), std::vector<std::string>{"shared.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, KeptAttributeTest,
    ::testing::Values(
        KeptAttributeCase{"another_group",
                          [](const fs::path& path) {
                              const std::optional<gid_t> group = another_group();
                              return group && ::chown(path.c_str(), static_cast<uid_t>(-1), *group) == 0;
                          },
                          [](const fs::path& path) { return status_of(path).st_gid == another_group(); }},
        KeptAttributeCase{"extended_attribute",
                          [](const fs::path& path) { return ::setxattr(path.c_str(), "user.label", "kept", 4, 0) == 0; },
                          [](const fs::path& path) {
                              char value[8] = {};
                              return ::getxattr(path.c_str(), "user.label", value, sizeof value) == 4 &&
                                     std::string_view(value, 4) == "kept";
                          }}),
    [](const ::testing::TestParamInfo<KeptAttributeCase>& param) { return param.param.name; });

TEST(OutputFileTest, AFileOfTheCallersGroupIsReplacedWithItsPermissionBits) {
    TemporaryDirectory directory;
    const fs::path path = directory.path() / "note.txt";
    write_file(path, "previous content that is longer than the note");
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    if (::listxattr(path.c_str(), nullptr, 0) > 0) GTEST_SKIP() << "new files here carry extended attributes";
    const ino_t inode = status_of(path).st_ino;

    ASSERT_TRUE(deliver(path, kText).has_value());
    EXPECT_EQ(read_file(path), kText);
    EXPECT_EQ(status_of(path).st_mode & 07777, 0604u);
    EXPECT_NE(status_of(path).st_ino, inode);
    EXPECT_EQ(names_in(directory.path()), std::vector<std::string>{"note.txt"});
}

// Runs `body` in a child process, which may change what the test process must not (limits,
// signal dispositions, mounts); returns how it ended, "exit N" or "signal N". The child reports
// through its exit code.
std::string outcome_of_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return "lost";
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// A kill of any kind while the text is being written leaves no named copy of it: here the file
// size limit cuts the write and SIGXFSZ, in its default disposition, ends the process.
TEST(OutputFileTest, KilledWhileWritingLeavesNoPartialCopy) {
    TemporaryDirectory directory;
    const fs::path path = directory.path() / "note.txt";
    write_file(path, "previous content");

    const std::string outcome = outcome_of_child([&path] {
        std::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{.rlim_cur = 4096, .rlim_max = RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        const std::string long_text(256 * 1024, 'x');
        return deliver(path, long_text).has_value() ? 0 : 1;
    });
    EXPECT_EQ(outcome, "signal " + std::to_string(SIGXFSZ));
    EXPECT_EQ(names_in(directory.path()), std::vector<std::string>{"note.txt"});
    EXPECT_EQ(read_file(path), "previous content");
}

// ---------------------------------------------------------------------------------------------
// Where a replacement cannot complete. These make a mount namespace of their own, which takes
// root; without it they are skipped.

constexpr int kNoNamespace = 77;
const std::string kWithoutNamespace = "exit " + std::to_string(kNoNamespace);

// Runs `body` in a child process with a private mount namespace; its mounts vanish with it.
std::string outcome_in_mount_namespace(const std::function<int()>& body) {
    return outcome_of_child([&body] {
        if (::unshare(CLONE_NEWNS) != 0) return kNoNamespace;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
        return body();
    });
}

// Reports a failed delivery on standard error, for the test log, and as exit code 1.
int delivered(const Result<void>& result) {
    if (result) return 0;
    std::fprintf(stderr, "%s\n", format_error_report(result.error()).c_str());
    return 1;
}

// A file bound into a container is a mount point: nothing can be renamed over it, and `prepare`
// sees that at once.
TEST(OutputFileTest, AMountedFileIsWrittenInPlace) {
    TemporaryDirectory directory;
    const fs::path source = directory.path() / "host.txt";
    const fs::path path = directory.path() / "note.txt";
    write_file(source, "previous content");
    write_file(path, "hidden under the mount");

    const std::string outcome = outcome_in_mount_namespace([&] {
        if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return kNoNamespace;
        return delivered(deliver(path, kText));
    });
    if (outcome == kWithoutNamespace) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(outcome, "exit 0");
    EXPECT_EQ(read_file(source), kText);
    EXPECT_EQ(names_in(directory.path()), (std::vector<std::string>{"host.txt", "note.txt"}));
}

// The rename fails (the destination became a mount point after `prepare` looked): the text goes
// through the descriptor `prepare` opened, into the very file it checked.
TEST(OutputFileTest, AFailedRenameFallsBackToTheFilePrepared) {
    TemporaryDirectory directory;
    const fs::path source = directory.path() / "other.txt";
    const fs::path path = directory.path() / "note.txt";
    write_file(source, "not to be touched");
    write_file(path, "previous content");

    const std::string outcome = outcome_in_mount_namespace([&] {
        auto file = OutputFile::prepare(path.string());
        if (!file) return delivered(std::unexpected(std::move(file.error())));
        if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return kNoNamespace;
        return delivered(file->write(kText));
    });
    if (outcome == kWithoutNamespace) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(outcome, "exit 0");
    EXPECT_EQ(read_file(path), kText);
    EXPECT_EQ(read_file(source), "not to be touched");
    EXPECT_EQ(names_in(directory.path()), (std::vector<std::string>{"note.txt", "other.txt"}));
}

// A full file system has no room for a second copy, but truncating the old file makes room for
// the text.
TEST(OutputFileTest, AFullFileSystemFallsBackToWritingInPlace) {
    TemporaryDirectory directory;
    const fs::path small = directory.path() / "small";
    fs::create_directory(small);
    const fs::path path = small / "note.txt";

    const std::string outcome = outcome_in_mount_namespace([&] {
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") != 0) return kNoNamespace;
        write_file(path, std::string(8192, 'o'));
        // Fill what is left, a page at a time, until the file system refuses.
        std::FILE* filler = std::fopen((small / "filler").c_str(), "wb");
        if (filler == nullptr) return 2;
        const std::string page(4096, 'f');
        while (std::fwrite(page.data(), 1, page.size(), filler) == page.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
        if (const int result = delivered(deliver(path, kText)); result != 0) return result;
        if (read_file(path) != kText) return 3;
        return names_in(small) == std::vector<std::string>{"filler", "note.txt"} ? 0 : 4;
    });
    if (outcome == kWithoutNamespace) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(outcome, "exit 0");
}

}  // namespace
}  // namespace quillbox
