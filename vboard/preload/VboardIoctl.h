/* The one request of our own on a device's node, from the preload library
 * to the testbed through umockdev's ioctl channel: here is a FIFO for this
 * descriptor alone. usbfs's poll() is per descriptor (writable when that
 * descriptor has a URB to reap); the node's own FIFO is one for all, so
 * one client's finished URB would wake every other client's wait.
 *
 * The FIFO is `path`, which the testbed opens and unlinks, and a hard link
 * to it at `path` + ".d" + the node's path, which the client opens in place
 * of the node, so that its descriptor still names the node, and which the
 * testbed removes when the descriptor is closed. */
#ifndef VBOARD_IOCTL_H
#define VBOARD_IOCTL_H

#include <linux/ioctl.h>

struct vboard_fifo {
    char path[256]; /* NUL-terminated, under $UMOCKDEV_DIR/vboard/ */
};

#define VBOARD_IOC_FIFO _IOW('v', 1, struct vboard_fifo)

#endif
