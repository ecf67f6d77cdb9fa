/* Preloaded ahead of umockdev's library into every process that uses the
 * virtual boards. It refuses to open a board's node while the bus has set the
 * no-access fault, with EACCES as the kernel gives a user without
 * permission; umockdev cannot, and file modes do not stop root. */
#undef _FILE_OFFSET_BITS /* open and open64 must both be ours */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef O_TMPFILE
#define O_TMPFILE (__O_TMPFILE | O_DIRECTORY)
#endif

/* Lets a process see that this library is loaded. */
__attribute__((visibility("default"))) int vboard_preload_active = 1;

/* The bus leaves "BBB-DDD" (always) or "BBB-DDD.once" (the next open only)
 * in $UMOCKDEV_DIR/vboard/no-access/. Raw syscalls keep umockdev's wrappers
 * out of this. */
static int refused(const char* path) {
    static const char prefix[] = "/dev/bus/usb/";
    const char* root = getenv("UMOCKDEV_DIR");
    unsigned bus = 0, dev = 0;
    char extra = 0;
    char marker[4096];

    if (path == NULL || root == NULL || strncmp(path, prefix, sizeof prefix - 1) != 0)
        return 0;
    if (sscanf(path + sizeof prefix - 1, "%3u/%3u%c", &bus, &dev, &extra) != 2)
        return 0;
    snprintf(marker, sizeof marker, "%s/vboard/no-access/%03u-%03u", root, bus, dev);
    if (syscall(SYS_faccessat, AT_FDCWD, marker, F_OK, 0) == 0)
        return 1;
    snprintf(marker, sizeof marker, "%s/vboard/no-access/%03u-%03u.once", root, bus, dev);
    return syscall(SYS_unlinkat, AT_FDCWD, marker, 0) == 0;
}

static void* next(const char* name) {
    void* fn = dlsym(RTLD_NEXT, name);
    if (fn == NULL) {
        fprintf(stderr, "libvboard_preload: no %s to forward to\n", name);
        abort();
    }
    return fn;
}

#define MODE_ARG(flags)                                                                            \
    mode_t mode = 0;                                                                               \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                         \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode = va_arg(ap, mode_t);                                                                 \
        va_end(ap);                                                                                \
    }

#define WRAP_OPEN(name)                                                                            \
    int name(const char* path, int flags, ...) {                                                   \
        static int (*real)(const char*, int, ...);                                                 \
        MODE_ARG(flags)                                                                            \
        if (refused(path)) {                                                                       \
            errno = EACCES;                                                                        \
            return -1;                                                                             \
        }                                                                                          \
        if (real == NULL)                                                                          \
            real = (int (*)(const char*, int, ...))next(#name);                                    \
        return real(path, flags, mode);                                                            \
    }

#define WRAP_OPEN_2(name)                                                                          \
    int name(const char* path, int flags) {                                                        \
        static int (*real)(const char*, int);                                                      \
        if (refused(path)) {                                                                       \
            errno = EACCES;                                                                        \
            return -1;                                                                             \
        }                                                                                          \
        if (real == NULL)                                                                          \
            real = (int (*)(const char*, int))next(#name);                                         \
        return real(path, flags);                                                                  \
    }

#define WRAP_OPENAT(name)                                                                          \
    int name(int dirfd, const char* path, int flags, ...) {                                        \
        static int (*real)(int, const char*, int, ...);                                            \
        MODE_ARG(flags)                                                                            \
        if (refused(path)) {                                                                       \
            errno = EACCES;                                                                        \
            return -1;                                                                             \
        }                                                                                          \
        if (real == NULL)                                                                          \
            real = (int (*)(int, const char*, int, ...))next(#name);                               \
        return real(dirfd, path, flags, mode);                                                     \
    }

#define WRAP_OPENAT_2(name)                                                                        \
    int name(int dirfd, const char* path, int flags) {                                             \
        static int (*real)(int, const char*, int);                                                 \
        if (refused(path)) {                                                                       \
            errno = EACCES;                                                                        \
            return -1;                                                                             \
        }                                                                                          \
        if (real == NULL)                                                                          \
            real = (int (*)(int, const char*, int))next(#name);                                    \
        return real(dirfd, path, flags);                                                           \
    }

WRAP_OPEN(open)
WRAP_OPEN(open64)
WRAP_OPEN_2(__open_2)
WRAP_OPEN_2(__open64_2)
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)
WRAP_OPENAT_2(__openat_2)
WRAP_OPENAT_2(__openat64_2)
