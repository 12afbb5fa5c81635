/*
 * Preloaded into wine's 32-bit loader when it runs under qemu-i386 (see
 * cmake/wine.sh). Wine reserves its address-space regions with mmap at fixed
 * addresses, as hints or with MAP_FIXED_NOREPLACE. The kernel places such a
 * mapping at the address when the range is free (and refuses a NOREPLACE one
 * when it is not); qemu-user places it elsewhere, so wine never gets its
 * regions. Here a mapping that did not land where it was asked for is given
 * back, and when the range is free (by /proc/self/maps, which qemu answers
 * for the guest) it is made there; a NOREPLACE request over a used range
 * fails with EEXIST as the kernel's would. A native build of this file (for
 * wine's 64-bit helpers, which inherit the preload) changes nothing there:
 * the kernel already behaves so.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

typedef void* (*mmap64_fn)(void*, size_t, int, int, int, off64_t);

static uint64_t hex(const char** p) {
    uint64_t v = 0;
    for (;; ++*p) {
        char c = **p;
        if (c >= '0' && c <= '9') v = v * 16 + (uint64_t)(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + (uint64_t)(c - 'a' + 10);
        else return v;
    }
}

/* Whether no mapping overlaps [start, start + len). Reads the maps file with
 * plain system calls: this may run inside malloc. */
static int range_free(uint64_t start, uint64_t len) {
    if (start + len > (uint64_t)UINTPTR_MAX + 1) return 0;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[8192];
    size_t have = 0;
    int free_ = 1;
    for (;;) {
        ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
        if (n <= 0) break;
        have += (size_t)n;
        buf[have] = '\0';
        char* line = buf;
        char* nl;
        while ((nl = memchr(line, '\n', (size_t)(buf + have - line))) != NULL) {
            const char* p = line;
            uint64_t lo = hex(&p);
            if (*p == '-') {
                ++p;
                uint64_t hi = hex(&p);
                if (lo < start + len && start < hi) free_ = 0;
            }
            line = nl + 1;
        }
        have = (size_t)(buf + have - line);
        memmove(buf, line, have);
    }
    close(fd);
    return free_;
}

static void* place(void* want, void* got, size_t len, int prot, int flags, int fd, off64_t off) {
    static mmap64_fn real;
    if (got == want || want == NULL || (flags & MAP_FIXED)) return got;
    if (got == MAP_FAILED && !(flags & MAP_FIXED_NOREPLACE)) return got;
    if (!real) real = (mmap64_fn)dlsym(RTLD_NEXT, "mmap64");
    if (got != MAP_FAILED) munmap(got, len);
    if (range_free((uintptr_t)want, len))
        return real(want, len, prot, (flags & ~MAP_FIXED_NOREPLACE) | MAP_FIXED, fd, off);
    if (flags & MAP_FIXED_NOREPLACE) {
        errno = EEXIST;
        return MAP_FAILED;
    }
    return real(want, len, prot, flags, fd, off);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off) {
    static mmap64_fn real;
    if (!real) real = (mmap64_fn)dlsym(RTLD_NEXT, "mmap64");
    return place(addr, real(addr, len, prot, flags, fd, off), len, prot, flags, fd, off);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    return mmap64(addr, len, prot, flags, fd, off);
}
