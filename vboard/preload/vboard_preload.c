/* Preloaded ahead of umockdev's library into every process that uses the
 * virtual boards. It refuses to open a board's node while the bus has set the
 * no-access fault, with EACCES as the kernel gives a user without
 * permission; umockdev cannot, and file modes do not stop root.
 *
 * It gives each hot-plug listener an event socket of its own. umockdev's
 * stand-in for the kernel's uevent netlink socket is a Unix socket that its
 * bind() names after the descriptor's number, unlinking whatever has that
 * name: two processes whose sockets have the same number take each other's.
 * Here the name holds the process id, and is not one umockdev's sender looks
 * for (it aborts the sending process when one listener's queue is full): the
 * bus sends each uevent to every listener itself (usbfs/Uevents.h), dropping
 * it for a listener that is not reading, as the kernel does.
 *
 * It gives each descriptor on a device's node a FIFO of its own to poll on
 * (VboardIoctl.h), which the testbed keeps writable while that descriptor
 * has a URB to reap, as usbfs's poll() says per descriptor.
 *
 * It sends reads and writes on any descriptor but a device node's past
 * umockdev's, which would block every signal to look the descriptor up.
 *
 * It also keeps the process inside umockdev's table of emulated descriptors:
 * umockdev 0.17.16 books every open of a path under /dev/ that reaches it (a
 * failed one for good) in a table of 50, and aborts the process when it is
 * full. Past that an open fails here with EMFILE and a message instead. */
#undef _FILE_OFFSET_BITS /* open and open64 must both be ours */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "VboardIoctl.h"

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

/* After umockdev opened a device's node as `fd`: a FIFO of its own in its
 * place once the testbed has taken the other end. Without one (a testbed
 * that does not answer) the node's shared FIFO stays. */
static void own_fifo(const char* path, int fd) {
    static const char prefix[] = "/dev/bus/usb/";
    const char* root = getenv("UMOCKDEV_DIR");
    unsigned bus = 0, dev = 0;
    char extra = 0;
    struct vboard_fifo arg;
    char link[sizeof arg.path + 32];
    char* slash;
    int n, f, flags, fdflags;
    int saved = errno;

    if (fd < 0 || path == NULL || root == NULL || strncmp(path, prefix, sizeof prefix - 1) != 0)
        return;
    if (sscanf(path + sizeof prefix - 1, "%3u/%3u%c", &bus, &dev, &extra) != 2)
        return;
    memset(&arg, 0, sizeof arg);
    n = snprintf(arg.path, sizeof arg.path, "%s/vboard/fifo-%ld-%d", root, (long)getpid(), fd);
    if (n < 0 || (size_t)n >= sizeof arg.path)
        return;
    n = snprintf(link, sizeof link, "%s.d%s", arg.path, path);
    if (n < 0 || (size_t)n >= sizeof link)
        return;
    /* Raw calls: neither umockdev nor the wrappers here need to see these.
     * Only a process with this id, now gone, can have left them. */
    syscall(SYS_unlinkat, AT_FDCWD, arg.path, 0);
    syscall(SYS_unlinkat, AT_FDCWD, link, 0);
    for (slash = strchr(link + strlen(arg.path), '/'); slash != NULL;
         slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        syscall(SYS_mkdirat, AT_FDCWD, link, 0700);
        *slash = '/';
    }
    if (syscall(SYS_mknodat, AT_FDCWD, arg.path, S_IFIFO | 0600, 0) != 0)
        return;
    f = -1;
    if (syscall(SYS_linkat, AT_FDCWD, arg.path, AT_FDCWD, link, 0) == 0)
        f = (int)syscall(SYS_openat, AT_FDCWD, link, O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
    if (f >= 0 && ioctl(fd, VBOARD_IOC_FIFO, &arg) == 0) {
        flags = fcntl(fd, F_GETFL);
        fdflags = fcntl(fd, F_GETFD);
        if (flags >= 0)
            fcntl(f, F_SETFL, flags);
        syscall(SYS_dup3, f, fd, fdflags >= 0 && (fdflags & FD_CLOEXEC) ? O_CLOEXEC : 0);
    } else
        syscall(SYS_unlinkat, AT_FDCWD, link, 0);
    if (f >= 0)
        syscall(SYS_close, f);
    syscall(SYS_unlinkat, AT_FDCWD, arg.path, 0);
    errno = saved;
}

/* As umockdev's FD_MAP_MAX. */
#define MAX_DEV_OPENS 50

static pthread_mutex_t opens_lock = PTHREAD_MUTEX_INITIALIZER;
/* fd + 1 of each booked descriptor, 0 where none: written under the lock,
 * read without it by read() and write() below. */
static _Atomic int open_fds[MAX_DEV_OPENS];
static int held;    /* entries of open_fds in use */
static int leaked;  /* failed opens umockdev keeps booked */
static int pending; /* opens let through and not yet booked */

/* A child forked while another thread held the lock must not inherit it held. */
static void unlock_in_child(void) {
    pthread_mutex_init(&opens_lock, NULL);
}

__attribute__((constructor)) static void setup(void) {
    pthread_atfork(NULL, NULL, unlock_in_child);
}

static int is_dev(const char* path) {
    return path != NULL && strncmp(path, "/dev/", 5) == 0;
}

/* Before an open of `path`: 0 to go on, -1 (errno EMFILE) when umockdev's
 * table is full. */
static int reserve(const char* path) {
    int full;
    if (!is_dev(path))
        return 0;
    pthread_mutex_lock(&opens_lock);
    /* Opens under way count too: two threads at the last free slot must not
     * both get through to umockdev. */
    full = held + leaked + pending >= MAX_DEV_OPENS;
    if (!full)
        ++pending;
    pthread_mutex_unlock(&opens_lock);
    if (full) {
        fprintf(stderr,
                "libvboard_preload: not opening %s: this process has %d device files open "
                "(or failed to open), as many as umockdev can emulate at once\n",
                path, MAX_DEV_OPENS);
        errno = EMFILE;
        return -1;
    }
    return 0;
}

static int slot_of(int fd) {
    int i;
    for (i = 0; i < MAX_DEV_OPENS; ++i) {
        if (atomic_load_explicit(&open_fds[i], memory_order_relaxed) == fd + 1)
            return i;
    }
    return -1;
}

static void booked(const char* path, int fd) {
    if (!is_dev(path))
        return;
    pthread_mutex_lock(&opens_lock);
    --pending;
    if (fd < 0) {
        ++leaked;
    } else {
        /* reserve() kept a slot free */
        int free_slot = slot_of(-1);
        if (free_slot >= 0) {
            atomic_store_explicit(&open_fds[free_slot], fd + 1, memory_order_relaxed);
            ++held;
        }
    }
    pthread_mutex_unlock(&opens_lock);
}

static void unbook(int fd) {
    int i;
    pthread_mutex_lock(&opens_lock);
    i = fd >= 0 ? slot_of(fd) : -1;
    if (i >= 0) {
        atomic_store_explicit(&open_fds[i], 0, memory_order_relaxed);
        --held;
    }
    pthread_mutex_unlock(&opens_lock);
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
        if (reserve(path) != 0)                                                                    \
            return -1;                                                                             \
        if (real == NULL)                                                                          \
            real = (int (*)(const char*, int, ...))next(#name);                                    \
        int fd = real(path, flags, mode);                                                          \
        booked(path, fd);                                                                          \
        own_fifo(path, fd);                                                                        \
        return fd;                                                                                 \
    }

#define WRAP_OPEN_2(name)                                                                          \
    int name(const char* path, int flags) {                                                        \
        static int (*real)(const char*, int);                                                      \
        if (refused(path)) {                                                                       \
            errno = EACCES;                                                                        \
            return -1;                                                                             \
        }                                                                                          \
        if (reserve(path) != 0)                                                                    \
            return -1;                                                                             \
        if (real == NULL)                                                                          \
            real = (int (*)(const char*, int))next(#name);                                         \
        int fd = real(path, flags);                                                                \
        booked(path, fd);                                                                          \
        own_fifo(path, fd);                                                                        \
        return fd;                                                                                 \
    }

/* umockdev books no openat(). */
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

/* umockdev drops a descriptor from its table as it closes it. */
int close(int fd) {
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))next("close");
    unbook(fd);
    return real(fd);
}

/* umockdev's read() and write() forward those on the device nodes it
 * emulates, and look every other descriptor up first with all signals
 * blocked: two more system calls on each, for every eventfd, pipe and socket
 * of the process, the testbed's worker threads included. Only a descriptor
 * booked here can be one of umockdev's; the others go to the C library. */
static void* libc(const char* name) {
    void* lib = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* fn = lib != NULL ? dlsym(lib, name) : NULL;
    if (lib != NULL)
        dlclose(lib);
    return fn != NULL ? fn : next(name);
}

ssize_t read(int fd, void* buf, size_t count) {
    static ssize_t (*umockdevs)(int, void*, size_t);
    static ssize_t (*plain)(int, void*, size_t);
    if (fd >= 0 && slot_of(fd) >= 0) {
        if (umockdevs == NULL)
            umockdevs = (ssize_t(*)(int, void*, size_t))next("read");
        return umockdevs(fd, buf, count);
    }
    if (plain == NULL)
        plain = (ssize_t(*)(int, void*, size_t))libc("read");
    return plain(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    static ssize_t (*umockdevs)(int, const void*, size_t);
    static ssize_t (*plain)(int, const void*, size_t);
    if (fd >= 0 && slot_of(fd) >= 0) {
        if (umockdevs == NULL)
            umockdevs = (ssize_t(*)(int, const void*, size_t))next("write");
        return umockdevs(fd, buf, count);
    }
    if (plain == NULL)
        plain = (ssize_t(*)(int, const void*, size_t))libc("write");
    return plain(fd, buf, count);
}

/* umockdev books what fopen() opens too. */
#define WRAP_FOPEN(name)                                                                           \
    FILE* name(const char* path, const char* mode) {                                               \
        static FILE* (*real)(const char*, const char*);                                            \
        if (reserve(path) != 0)                                                                    \
            return NULL;                                                                           \
        if (real == NULL)                                                                          \
            real = (FILE * (*)(const char*, const char*)) next(#name);                             \
        FILE* f = real(path, mode);                                                                \
        booked(path, f != NULL ? fileno(f) : -1);                                                  \
        return f;                                                                                  \
    }

WRAP_FOPEN(fopen)
WRAP_FOPEN(fopen64)

int fclose(FILE* f) {
    static int (*real)(FILE*);
    if (real == NULL)
        real = (int (*)(FILE*))next("fclose");
    if (f != NULL)
        unbook(fileno(f));
    return real(f);
}

/* umockdev's socket() made a Unix socket of a uevent netlink one, and only
 * that kind: the address says netlink, the socket is not. Bound here by the
 * raw call, since umockdev's bind() would rename it. */
int bind(int fd, const struct sockaddr* addr, socklen_t len) {
    static int (*real)(int, const struct sockaddr*, socklen_t);
    const char* root = getenv("UMOCKDEV_DIR");
    int domain = 0;
    socklen_t size = sizeof domain;
    if (root != NULL && addr != NULL && len >= sizeof(sa_family_t) &&
        addr->sa_family == AF_NETLINK &&
        getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX) {
        struct sockaddr_un un;
        int n;
        memset(&un, 0, sizeof un);
        un.sun_family = AF_UNIX;
        n = snprintf(un.sun_path, sizeof un.sun_path, "%s/uevent-%d-%ld", root, fd, (long)getpid());
        if (n < 0 || (size_t)n >= sizeof un.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        /* Only a process with this id, now gone, can have left it. */
        syscall(SYS_unlinkat, AT_FDCWD, un.sun_path, 0);
        return (int)syscall(SYS_bind, fd, (const struct sockaddr*)&un,
                            (socklen_t)(offsetof(struct sockaddr_un, sun_path) + (size_t)n + 1));
    }
    if (real == NULL)
        real = (int (*)(int, const struct sockaddr*, socklen_t))next("bind");
    return real(fd, addr, len);
}
