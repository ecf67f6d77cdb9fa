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
 * It answers the usbfs ioctls on a device's node of the testbed in the
 * client, over a channel of its own to the bus (VboardWire.h): a submission
 * is one message and its answer, a completion one message (or part of the
 * answer), a reap is local. The descriptor is a FIFO that polls writable
 * exactly while it has a URB to reap, as usbfs's poll() says per descriptor,
 * and closing it, or the process's death, closes its channel, so that the bus
 * lets go of its claim at once. read() on it gives the descriptors.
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

#include "VboardWire.h"

#include <linux/usbdevice_fs.h>
#include <poll.h>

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

static void* next(const char* name);

/* Each open descriptor on a device's node of the testbed has a channel to
 * the bus (VboardWire.h) and a FIFO in the node's place that polls writable
 * exactly while the descriptor has a URB to reap. */
#define MAX_CHANNELS 64

struct completion {
    struct completion* next;
    uint64_t tag;
    int32_t status;
    int32_t actual;
    uint32_t offset;
    uint32_t len;
    unsigned char data[];
};

struct channel {
    _Atomic int fd; /* the node's descriptor + 1; 0 while free */
    int sock;
    int fifo;         /* ours, non-blocking whatever the client makes of its own */
    size_t fifo_room; /* one write fills it; 0: unknown, fill until full */
    int gone;
    pthread_mutex_t lock;
    struct completion *head, *tail;
    unsigned char* blob; /* what read() gives */
    size_t blob_len;
    size_t read_off;
    char link[512]; /* the client's name for its FIFO, until it closes it */
};

static struct channel channels[MAX_CHANNELS];
static pthread_mutex_t channels_lock = PTHREAD_MUTEX_INITIALIZER;

static struct channel* channel_of(int fd) {
    int i;
    if (fd < 0)
        return NULL;
    for (i = 0; i < MAX_CHANNELS; ++i) {
        if (atomic_load_explicit(&channels[i].fd, memory_order_acquire) == fd + 1)
            return &channels[i];
    }
    return NULL;
}

static void fifo_fill(const struct channel* ch) {
    static const char zeros[WIRE_FIFO_SIZE];
    if (ch->fifo_room != 0) {
        (void)!syscall(SYS_write, ch->fifo, zeros, ch->fifo_room);
        return;
    }
    while (syscall(SYS_write, ch->fifo, zeros, sizeof zeros) > 0) {
    }
}

static void fifo_drain(const struct channel* ch) {
    char buf[WIRE_FIFO_SIZE];
    if (ch->fifo_room != 0) {
        (void)!syscall(SYS_read, ch->fifo, buf, ch->fifo_room);
        return;
    }
    while (syscall(SYS_read, ch->fifo, buf, sizeof buf) > 0) {
    }
}

/* Each thread's buffer for the bus's messages, freed as the thread ends. */
static __thread unsigned char* inbox;
static pthread_key_t inbox_key;
static pthread_once_t inbox_once = PTHREAD_ONCE_INIT;

static void make_inbox_key(void) {
    pthread_key_create(&inbox_key, free);
}

/* The records of one message from the bus: completions queued, gone noted;
 * the answer's, if any, into *answer and its bytes into `out` (up to
 * `out_len`). 1 when it held an answer. */
static int take(struct channel* ch, const unsigned char* msg, size_t n, struct wire_record* answer,
                void* out, size_t out_len) {
    int answered = 0, woke = 0;
    size_t at = 0;
    while (at + sizeof(struct wire_record) <= n) {
        struct wire_record r;
        memcpy(&r, msg + at, sizeof r);
        at += sizeof r;
        if (r.len > n - at)
            break;
        if (r.kind == WIRE_ANSWER && answer != NULL) {
            *answer = r;
            if (out != NULL && r.len > 0)
                memcpy(out, msg + at, r.len < out_len ? r.len : out_len);
            answered = 1;
        } else if (r.kind == WIRE_COMPLETE) {
            struct completion* c = malloc(sizeof *c + r.len);
            if (c != NULL) {
                c->next = NULL;
                c->tag = r.tag;
                c->status = r.result;
                c->actual = r.error;
                c->offset = r.offset;
                c->len = r.len;
                memcpy(c->data, msg + at, r.len);
                if (ch->tail != NULL)
                    ch->tail->next = c;
                else
                    ch->head = c;
                ch->tail = c;
            }
            woke = 1;
        } else if (r.kind == WIRE_GONE) {
            ch->gone = 1;
            woke = 1;
        }
        at += WIRE_ALIGN(r.len);
    }
    if (woke)
        fifo_drain(ch);
    return answered;
}

/* One message; 0 when none waits (without `wait`), -1 when the bus is gone. */
static ssize_t receive(struct channel* ch, int wait) {
    ssize_t n;
    if (inbox == NULL) {
        if ((inbox = malloc(WIRE_MAX_MESSAGE)) == NULL)
            return -1;
        pthread_once(&inbox_once, make_inbox_key);
        pthread_setspecific(inbox_key, inbox);
    }
    do
        n = recv(ch->sock, inbox, WIRE_MAX_MESSAGE, wait ? 0 : MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return n > 0 ? n : -1;
}

/* What has come meanwhile, without waiting. */
static void pull(struct channel* ch) {
    ssize_t n;
    while ((n = receive(ch, 0)) > 0)
        take(ch, inbox, (size_t)n, NULL, NULL, 0);
    if (n < 0)
        ch->gone = 1;
}

/* A call and its answer, under the channel's lock. -1 with errno on failure. */
static long call(struct channel* ch, uint32_t kind, unsigned long request, uint64_t tag,
                 const void* a, size_t a_len, const void* b, size_t b_len, void* out,
                 size_t out_len, int passed_fd) {
    struct wire_call head;
    struct iovec iov[3];
    struct msghdr m;
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    struct wire_record answer;
    ssize_t n;

    memset(&head, 0, sizeof head);
    head.kind = kind;
    head.len = (uint32_t)(a_len + b_len);
    head.request = request;
    head.tag = tag;
    iov[0].iov_base = &head;
    iov[0].iov_len = sizeof head;
    iov[1].iov_base = (void*)a;
    iov[1].iov_len = a_len;
    iov[2].iov_base = (void*)b;
    iov[2].iov_len = b_len;
    memset(&m, 0, sizeof m);
    m.msg_iov = iov;
    m.msg_iovlen = 3;
    if (passed_fd >= 0) {
        struct cmsghdr* h;
        memset(&control, 0, sizeof control);
        m.msg_control = control.buf;
        m.msg_controllen = sizeof control.buf;
        h = CMSG_FIRSTHDR(&m);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(h), &passed_fd, sizeof passed_fd);
    }
    do
        n = sendmsg(ch->sock, &m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        errno = errno == EMSGSIZE ? ENOMEM : ENODEV;
        return -1;
    }
    for (;;) {
        n = receive(ch, 1);
        if (n < 0) {
            ch->gone = 1;
            errno = ENODEV;
            return -1;
        }
        if (take(ch, inbox, (size_t)n, &answer, out, out_len))
            break;
    }
    if (answer.result < 0) {
        errno = answer.error;
        return -1;
    }
    return answer.result;
}

/* After umockdev opened a device's node of the testbed as `fd`: a channel and
 * a FIFO of its own in the descriptor's place. Without the bus's socket the
 * descriptor stays as it is; a node the bus does not know fails the open. */
static int attach(const char* path, int fd) {
    static const char prefix[] = "/dev/bus/usb/";
    const char* root = getenv("UMOCKDEV_DIR");
    unsigned bus = 0, dev = 0;
    char extra = 0;
    char fifo_path[256], link[512];
    struct sockaddr_un un;
    struct channel* ch = NULL;
    int sock = -1, mine = -1, theirs = -1, node = -1;
    int flags, fdflags, i, n, saved = errno, err = 0;
    char* slash;
    long r;

    if (fd < 0 || path == NULL || root == NULL || strncmp(path, prefix, sizeof prefix - 1) != 0)
        return fd;
    if (sscanf(path + sizeof prefix - 1, "%3u/%3u%c", &bus, &dev, &extra) != 2)
        return fd;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    n = snprintf(un.sun_path, sizeof un.sun_path, "%s%s", root, WIRE_SOCKET);
    if (n < 0 || (size_t)n >= sizeof un.sun_path)
        return fd;
    sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    /* Raw calls: neither umockdev nor the wrappers here need to see these. */
    if (sock < 0 || syscall(SYS_connect, sock, (struct sockaddr*)&un, sizeof un) != 0) {
        if (sock >= 0)
            syscall(SYS_close, sock);
        errno = saved;
        return fd;
    }
    /* The FIFO, under a name that ends in the node's, so that /proc/PID/fd
     * names the node; only a process with this id, now gone, can have left
     * one. Three opens: the client's, ours, the bus's. */
    n = snprintf(fifo_path, sizeof fifo_path, "%s/vboard/fifo-%ld-%d", root, (long)getpid(), fd);
    if (n < 0 || (size_t)n >= sizeof fifo_path ||
        (n = snprintf(link, sizeof link, "%s.d%s", fifo_path, path)) < 0 ||
        (size_t)n >= sizeof link) {
        err = ENAMETOOLONG;
        goto fail;
    }
    syscall(SYS_unlinkat, AT_FDCWD, fifo_path, 0);
    syscall(SYS_unlinkat, AT_FDCWD, link, 0);
    for (slash = strchr(link + strlen(fifo_path), '/'); slash != NULL;
         slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        syscall(SYS_mkdirat, AT_FDCWD, link, 0700);
        *slash = '/';
    }
    if (syscall(SYS_mknodat, AT_FDCWD, fifo_path, S_IFIFO | 0600, 0) != 0 ||
        syscall(SYS_linkat, AT_FDCWD, fifo_path, AT_FDCWD, link, 0) != 0) {
        err = errno;
        goto fail;
    }
    node = (int)syscall(SYS_openat, AT_FDCWD, link, O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
    mine = (int)syscall(SYS_openat, AT_FDCWD, fifo_path, O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
    theirs = (int)syscall(SYS_openat, AT_FDCWD, fifo_path, O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
    syscall(SYS_unlinkat, AT_FDCWD, fifo_path, 0);
    if (node < 0 || mine < 0 || theirs < 0) {
        err = errno;
        goto fail;
    }

    pthread_mutex_lock(&channels_lock);
    for (i = 0; i < MAX_CHANNELS && ch == NULL; ++i) {
        if (atomic_load(&channels[i].fd) == 0)
            ch = &channels[i];
    }
    if (ch != NULL) {
        atomic_store(&ch->fd, -1); /* taken, not yet found by lookups */
    }
    pthread_mutex_unlock(&channels_lock);
    if (ch == NULL) {
        err = EMFILE;
        goto fail;
    }
    ch->sock = sock;
    ch->fifo = mine;
    ch->fifo_room =
        fcntl(mine, F_SETPIPE_SZ, WIRE_FIFO_SIZE) == WIRE_FIFO_SIZE ? WIRE_FIFO_SIZE : 0;
    ch->gone = 0;
    ch->head = ch->tail = NULL;
    ch->read_off = 0;
    ch->blob = calloc(1, 4096);
    ch->blob_len = 0;
    if (ch->blob == NULL) {
        err = ENOMEM;
        atomic_store(&ch->fd, 0);
        goto fail;
    }
    fifo_fill(ch);
    r = call(ch, WIRE_OPEN, 0, 0, path, strlen(path), NULL, 0, ch->blob, 4096, theirs);
    syscall(SYS_close, theirs);
    theirs = -1;
    if (r < 0) {
        err = errno;
        free(ch->blob);
        ch->blob = NULL;
        atomic_store(&ch->fd, 0);
        goto fail;
    }
    /* The descriptors: a device's 18 bytes, then its configuration's total length. */
    ch->blob_len = 18;
    if (ch->blob[18 + 1] == 2)
        ch->blob_len += (size_t)(ch->blob[18 + 2] | (ch->blob[18 + 3] << 8));
    if (ch->blob_len > 4096)
        ch->blob_len = 4096;
    flags = fcntl(fd, F_GETFL);
    fdflags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(node, F_SETFL, flags);
    syscall(SYS_dup3, node, fd, fdflags >= 0 && (fdflags & FD_CLOEXEC) ? O_CLOEXEC : 0);
    syscall(SYS_close, node);
    memcpy(ch->link, link, sizeof link);
    atomic_store_explicit(&ch->fd, fd + 1, memory_order_release);
    errno = saved;
    return fd;

fail:
    if (sock >= 0)
        syscall(SYS_close, sock);
    if (mine >= 0)
        syscall(SYS_close, mine);
    if (theirs >= 0)
        syscall(SYS_close, theirs);
    if (node >= 0)
        syscall(SYS_close, node);
    syscall(SYS_unlinkat, AT_FDCWD, fifo_path, 0);
    syscall(SYS_unlinkat, AT_FDCWD, link, 0);
    close(fd);
    errno = err != 0 ? err : ENODEV;
    return -1;
}

/* The link and the folders made for it, up to the FIFO's ".d". */
static void unlink_link(char* link) {
    char* end = strstr(link, ".d/dev/");
    char* slash;
    syscall(SYS_unlinkat, AT_FDCWD, link, 0);
    while (end != NULL && (slash = strrchr(link, '/')) != NULL && slash >= end + 2) {
        *slash = '\0';
        syscall(SYS_unlinkat, AT_FDCWD, link, AT_REMOVEDIR);
    }
}

/* Closing the descriptor closes its channel: the bus lets go of its claim. */
static void detach(int fd) {
    struct channel* ch = channel_of(fd);
    struct completion* c;
    if (ch == NULL)
        return;
    pthread_mutex_lock(&ch->lock);
    atomic_store(&ch->fd, -1);
    syscall(SYS_close, ch->sock);
    syscall(SYS_close, ch->fifo);
    while ((c = ch->head) != NULL) {
        ch->head = c->next;
        free(c);
    }
    ch->tail = NULL;
    free(ch->blob);
    ch->blob = NULL;
    unlink_link(ch->link);
    pthread_mutex_unlock(&ch->lock);
    atomic_store(&ch->fd, 0);
}

static ssize_t node_read(struct channel* ch, void* buf, size_t count) {
    size_t n = 0;
    pthread_mutex_lock(&ch->lock);
    if (ch->gone) {
        pthread_mutex_unlock(&ch->lock);
        errno = ENODEV;
        return -1;
    }
    if (ch->read_off < ch->blob_len) {
        n = ch->blob_len - ch->read_off;
        if (n > count)
            n = count;
        memcpy(buf, ch->blob + ch->read_off, n);
    }
    ch->read_off += n;
    pthread_mutex_unlock(&ch->lock);
    return (ssize_t)n;
}

/* A reap, the preload's alone: the oldest completion into its URB. */
static int reap(struct channel* ch, int fd, void* arg, int wait) {
    for (;;) {
        struct completion* c;
        pthread_mutex_lock(&ch->lock);
        if (ch->head == NULL) {
            /* Full before looking, so that a completion sent meanwhile,
             * whose drain came first, still wakes the next poll. */
            fifo_fill(ch);
            pull(ch);
        }
        c = ch->head;
        if (c != NULL) {
            struct usbdevfs_urb* u = (struct usbdevfs_urb*)(uintptr_t)c->tag;
            ch->head = c->next;
            if (ch->head == NULL) {
                ch->tail = NULL;
                fifo_fill(ch);
                pull(ch);
            }
            pthread_mutex_unlock(&ch->lock);
            if (c->len > 0)
                memcpy((unsigned char*)u->buffer + c->offset, c->data, c->len);
            u->status = c->status;
            u->actual_length = c->actual;
            u->error_count = 0;
            free(c);
            memcpy(arg, &u, sizeof u);
            return 0;
        }
        if (ch->gone) {
            fifo_drain(ch);
            pthread_mutex_unlock(&ch->lock);
            errno = ENODEV;
            return -1;
        }
        pthread_mutex_unlock(&ch->lock);
        if (!wait) {
            errno = EAGAIN;
            return -1;
        }
        {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
        }
    }
}

static int usbfs_ioctl(struct channel* ch, int fd, unsigned long request, void* arg) {
    long r;
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        if (arg == NULL) {
            errno = EFAULT;
            return -1;
        }
        return reap(ch, fd, arg, request == USBDEVFS_REAPURB);
    }
    pthread_mutex_lock(&ch->lock);
    if (request == USBDEVFS_SUBMITURB) {
        const struct usbdevfs_urb* u = arg;
        size_t out = 0;
        if (u == NULL) {
            pthread_mutex_unlock(&ch->lock);
            errno = EFAULT;
            return -1;
        }
        /* What goes out: a control transfer's setup and data, an OUT's data. */
        if (u->buffer_length > 0 &&
            (u->type == USBDEVFS_URB_TYPE_CONTROL || (u->endpoint & 0x80) == 0))
            out = (size_t)u->buffer_length;
        if (out > 0 && u->buffer == NULL) {
            pthread_mutex_unlock(&ch->lock);
            errno = EFAULT;
            return -1;
        }
        if (sizeof *u + out > WIRE_MAX_MESSAGE - 64) {
            pthread_mutex_unlock(&ch->lock);
            errno = ENOMEM;
            return -1;
        }
        r = call(ch, WIRE_SUBMIT, request, (uint64_t)(uintptr_t)u, u, sizeof *u, u->buffer, out,
                 NULL, 0, -1);
    } else if (request == USBDEVFS_DISCARDURB) {
        r = call(ch, WIRE_DISCARD, request, (uint64_t)(uintptr_t)arg, NULL, 0, NULL, 0, NULL, 0,
                 -1);
    } else if (_IOC_TYPE(request) == 'U') {
        size_t size = arg != NULL ? _IOC_SIZE(request) : 0;
        r = call(ch, WIRE_IOCTL, request, 0, arg, size, NULL, 0, arg, size, -1);
    } else {
        errno = ENOTTY;
        r = -1;
    }
    pthread_mutex_unlock(&ch->lock);
    return (int)r;
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*real)(int, unsigned long, ...);
    struct channel* ch;
    void* arg;
    va_list ap;
    va_start(ap, request);
    arg = va_arg(ap, void*);
    va_end(ap);
    ch = channel_of(fd);
    if (ch != NULL)
        return usbfs_ioctl(ch, fd, request, arg);
    if (real == NULL)
        real = (int (*)(int, unsigned long, ...))next("ioctl");
    return real(fd, request, arg);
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
    int i;
    pthread_mutex_init(&opens_lock, NULL);
    for (i = 0; i < MAX_CHANNELS; ++i)
        pthread_mutex_init(&channels[i].lock, NULL);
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
        return attach(path, fd);                                                                   \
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
        return attach(path, fd);                                                                   \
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
    detach(fd);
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
    struct channel* ch = channel_of(fd);
    if (ch != NULL)
        return node_read(ch, buf, count);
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
    if (channel_of(fd) != NULL) {
        errno = EINVAL; /* usbfs has no write() */
        return -1;
    }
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
    /* No test for NULL: fclose(NULL) is undefined, and newer C libraries
     * declare the argument non-null, which makes such a test an error. */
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
