// The entry: initialises the process-wide libraries, parses the command line, runs the chosen
// command and turns its outcome into the exit status. Nothing else picks a status or prints a report.

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <variant>

#include "client.hpp"
#include "command_line.hpp"
#include "commands/contact.hpp"
#include "commands/create.hpp"
#include "commands/delete.hpp"
#include "commands/report.hpp"
#include "commands/view.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "terminal.hpp"

namespace {

constexpr int kCommandFailed = 1;
constexpr int kRuntimeFailed = 101;

// The HTTP and crypto libraries need one-time set-up before any command runs.
quillbox::Result<void> initialise_runtime() {
    if (auto crypto = quillbox::crypto::initialise(); !crypto) return crypto;
    return quillbox::initialise_http();
}

int run(quillbox::Cli cli) {
    const quillbox::Result<void> result = std::visit(
        [&cli](auto& arguments) { return quillbox::commands::execute(std::move(arguments), cli.server); }, cli.command);
    if (result) return 0;
    quillbox::terminal::print_error(quillbox::format_error_report(result.error()));
    return kCommandFailed;
}

}  // namespace

// Large blocks advised for huge pages, in every build but AddressSanitizer's, which pairs its
// own allocation functions with its own deallocation ones.
#if !defined(__SANITIZE_ADDRESS__)
namespace {

// Blocks this large hold a long note in one of its forms (text, sealed bytes, base64, HTTP body).
constexpr std::size_t kHugePageBlock = std::size_t{4} << 20;

// Each form of a long note is a fresh block written once from end to end, and the first touch of
// every 4 KiB page of it is a page fault: on the virtual machines of docs/performance.md some
// 12 us each, more than sealing or coding the page's bytes takes. Where transparent huge pages
// are enabled for advised memory (the usual setting) the kernel backs the block with 2 MiB pages
// instead: 512 times fewer faults. The advice changes no contents; where it is refused, the block
// stays as it is.
void advise_huge_pages(void* block, std::size_t size) noexcept {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first_page = start & ~(page - 1);
    madvise(reinterpret_cast<void*>(first_page), start + size - first_page, MADV_HUGEPAGE);
}

}  // namespace

// The program's global allocation function, which the array and no-throw forms call too: the
// library's own behaviour, plus the advice for large blocks.
void* operator new(std::size_t size) {
    if (size == 0) size = 1;
    for (;;) {
        if (void* block = std::malloc(size)) {
            if (size >= kHugePageBlock) advise_huge_pages(block, size);
            return block;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}
#endif

int main(int argc, char** argv) {
    // A closed standard output must surface as a write error, not kill the process mid-command.
    std::signal(SIGPIPE, SIG_IGN);

    if (auto runtime = initialise_runtime(); !runtime) {
        quillbox::terminal::print_error(quillbox::format_error_report(
            quillbox::Error("Failed building the Runtime", std::move(runtime.error()))));
        return kRuntimeFailed;
    }

    auto parsed = quillbox::parse_command_line(argc, argv);
    if (auto* exit = std::get_if<quillbox::ParseExit>(&parsed)) {
        if (!exit->standard_output.empty() && !quillbox::terminal::print(exit->standard_output)) return kCommandFailed;
        quillbox::terminal::print_error(exit->standard_error);
        return exit->status;
    }
    return run(std::get<quillbox::Cli>(std::move(parsed)));
}
