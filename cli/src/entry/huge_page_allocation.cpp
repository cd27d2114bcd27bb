// The executable's global allocation function: the library's own behaviour, plus huge-page advice
// for the large blocks that hold a long note. Linked into the program only, not into the libraries
// that tests link.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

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
