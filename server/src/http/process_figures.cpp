/*
 * Reads the process_* figures from the Linux proc files and the descriptor limit.
 * read_process_figures parses /proc/self/stat for CPU ticks, the start tick and resident pages,
 * adds the boot time from /proc/stat, counts the entries of /proc/self/fd and asks getrlimit, then
 * converts ticks and pages with sysconf. If any one source cannot be read or parsed, the whole
 * result is none, so a scrape never shows a partial set.
 */
#include "process_figures.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace quillbox::server {
namespace {

// Reads the whole file into a string; the result is none only when the file cannot be opened.
std::optional<std::string> read_text(const char* path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The whole of `text` must be the number: empty text, a leading '+' or blank, trailing bytes such
// as "12\n", or a value beyond int64 all give none.
std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The fields of /proc/self/stat after the command name, which may itself hold spaces and parentheses:
// the first is field 3, the state.
std::vector<std::string_view> stat_fields_after_name(std::string_view stat) {
    std::vector<std::string_view> fields;
    // Searching from the end skips any ')' inside the name: "42 (a) b) S 1" yields "S", "1".
    const auto name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) return fields;
    std::string_view rest = stat.substr(name_end + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return fields;
}

// The boot time, from the "btime" line of /proc/stat, in seconds since the epoch.
std::optional<std::int64_t> boot_time() {
    const auto stat = read_text("/proc/stat");
    if (!stat) return std::nullopt;
    const auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    // 7 is the length of "\nbtime ", so start is the first digit of the value.
    const auto start = at + 7;
    return whole_number(std::string_view(*stat).substr(start, stat->find('\n', start) - start));
}

std::optional<std::int64_t> open_descriptors() {
    std::error_code error;
    std::int64_t count = 0;
    // Counting stops at the first error, which then makes the result none rather than a partial
    // count.
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end; entry.increment(error)) ++count;
    if (error) return std::nullopt;
    // The iterator's own descriptor is among those it listed.
    return count - 1;
}

}  // namespace

std::optional<ProcessFigures> read_process_figures() {
    const auto stat = read_text("/proc/self/stat");
    if (!stat) return std::nullopt;
    // Fields 14 and 15 (utime, stime) and 22 (starttime) in clock ticks, 24 (rss) in pages; the list
    // starts at field 3.
    const auto fields = stat_fields_after_name(*stat);
    // Field 24 sits at index 21, so at least 22 fields are needed.
    if (fields.size() < 22) return std::nullopt;
    const auto user = whole_number(fields[14 - 3]);
    const auto system = whole_number(fields[15 - 3]);
    const auto start = whole_number(fields[22 - 3]);
    const auto resident_pages = whole_number(fields[24 - 3]);
    const auto booted = boot_time();
    const auto open = open_descriptors();
    rlimit descriptors{};
    if (!user || !system || !start || !resident_pages || !booted || !open || getrlimit(RLIMIT_NOFILE, &descriptors) != 0) {
        return std::nullopt;
    }
    // For example, 250 user and 50 system ticks at 100 ticks a second give cpu_seconds 3.0, and a
    // start 500 ticks after a boot at second 1000 gives a start time of 1005.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // An unlimited descriptor limit, which is larger than any int64, is clamped to the int64
    // maximum.
    return ProcessFigures{
        .cpu_seconds = static_cast<double>(*user + *system) / ticks,
        .resident_memory_bytes = *resident_pages * sysconf(_SC_PAGESIZE),
        .open_fds = *open,
        .max_fds = static_cast<std::int64_t>(std::min<rlim_t>(descriptors.rlim_cur, std::numeric_limits<std::int64_t>::max())),
        .start_time_seconds = static_cast<double>(*booted) + static_cast<double>(*start) / ticks,
    };
}

}  // namespace quillbox::server
