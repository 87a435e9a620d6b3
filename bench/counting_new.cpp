// Allocation counter for the benchmark build of the launcher
// (qel-invoice-counting): every replaceable operator new and delete, and the
// C allocation functions, counted on their way to glibc's allocator.
//
// The counts live in a file the benchmark names in QEL_ALLOC_COUNTS, mapped
// shared, so the benchmark reads them whenever it likes with a plain read(),
// without a signal, a pipe or the process ending: it reads once after a
// warm-up and once after N requests and divides the difference by N. The
// file holds Slot's counters as unsigned 64-bit integers in the machine's
// byte order. Without the variable the counts go to a private array and are
// lost, and the build behaves as the product does.
//
// operator new calls glibc's allocator directly, not malloc(), so the malloc
// counter holds only the allocations that bypass operator new (libc's own,
// and C code's). A block Asio's recycling allocator hands out again from its
// cache reaches neither: it costs no trip to the heap.
//
// glibc only: __libc_malloc and friends are its real allocator behind the
// interposable malloc. Not for a sanitizer build, whose runtime replaces the
// same functions.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

enum Slot : std::size_t {
    NewCalls,
    NewBytes,
    DeleteCalls,
    MallocCalls,  // malloc, calloc, realloc and the aligned forms, from outside operator new
    MallocBytes,
    SlotCount
};

// Allocations made before the file is mapped (the runtime's own start-up)
// land here; only differences are ever read, so they need not carry over.
std::uint64_t privateSlots[SlotCount];
std::uint64_t* slots = privateSlots;

void count(Slot s, std::uint64_t n = 1) {
    __atomic_fetch_add(&slots[s], n, __ATOMIC_RELAXED);
}

// Early, before the launcher's own static objects, and while the process
// still has one thread, so the pointer is switched before anyone races it.
__attribute__((constructor(101))) void mapCounts() {
    const char* path = std::getenv("QEL_ALLOC_COUNTS");
    if (path == nullptr || *path == '\0') {
        return;
    }
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::size_t size = SlotCount * sizeof(std::uint64_t);
    void* map = ::ftruncate(fd, static_cast<off_t>(size)) == 0
                    ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
    ::close(fd);
    if (map != MAP_FAILED) {
        slots = static_cast<std::uint64_t*>(map);
    }
}

void* allocate(std::size_t size, std::size_t align) {
    count(NewCalls);
    count(NewBytes, size);
    const std::size_t n = size == 0 ? 1 : size;
    for (;;) {
        void* p = align <= alignof(std::max_align_t) ? __libc_malloc(n) : __libc_memalign(align, n);
        if (p != nullptr) {
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            return nullptr;
        }
        handler();
    }
}

void* allocateOrThrow(std::size_t size, std::size_t align) {
    void* p = allocate(size, align);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void release(void* p) {
    if (p != nullptr) {
        count(DeleteCalls);
        __libc_free(p);
    }
}

void* countedMalloc(void* p, std::size_t bytes) {
    count(MallocCalls);
    count(MallocBytes, bytes);
    return p;
}

}  // namespace

// --- the replaceable operator new and delete -------------------------------

void* operator new(std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

// --- the C allocation functions ---------------------------------------------
// free() is left to glibc: whatever it is handed came from glibc's
// allocator either way.

extern "C" {

void* malloc(std::size_t n) { return countedMalloc(__libc_malloc(n), n); }

void* calloc(std::size_t n, std::size_t size) { return countedMalloc(__libc_calloc(n, size), n * size); }

void* realloc(void* p, std::size_t n) { return countedMalloc(__libc_realloc(p, n), n); }

void* memalign(std::size_t align, std::size_t n) { return countedMalloc(__libc_memalign(align, n), n); }

void* aligned_alloc(std::size_t align, std::size_t n) { return countedMalloc(__libc_memalign(align, n), n); }

int posix_memalign(void** out, std::size_t align, std::size_t n) {
    if (align < sizeof(void*) || (align & (align - 1)) != 0) {
        return EINVAL;
    }
    void* p = countedMalloc(__libc_memalign(align, n), n);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

}  // extern "C"
