/* The channel between the preload, in each client, and the bus: one
 * SOCK_SEQPACKET connection per open descriptor on a device's node, to the
 * socket WIRE_SOCKET below the testbed's root.
 *
 * The client sends calls: an open (naming the node, with the descriptor's
 * poll FIFO passed along), an ioctl with the bytes of its argument, a URB
 * submission with the URB and the data it carries out, a discard. The bus
 * answers each call with one message, and sends a URB's completion (with
 * the data it brought in) when it completes: inside the answer when that is
 * at once, in a message of its own otherwise. Reaps are the preload's own.
 *
 * The poll FIFO is full while the client has nothing to reap: the client
 * fills it as it reaps its last completion, the bus drains it after sending
 * one, and so does the client on finding one in an answer. The client's
 * death, or its last close, closes the channel, and the bus releases that
 * descriptor's claim and forgets its URBs at once, as usbfs does. */
#ifndef VBOARD_WIRE_H
#define VBOARD_WIRE_H

#include <stdint.h>

#define WIRE_SOCKET "/vboard/usbfs"
#define WIRE_FIFO_SIZE 4096

enum wire_call_kind { WIRE_OPEN = 1, WIRE_IOCTL = 2, WIRE_SUBMIT = 3, WIRE_DISCARD = 4 };

/* Client to bus: this, then `len` bytes (the node's path, the ioctl's
 * argument, or the URB followed by its data out). */
struct wire_call {
    uint32_t kind;
    uint32_t len;
    uint64_t request; /* the ioctl's */
    uint64_t tag;     /* the client's URB pointer: discard */
};

enum wire_record_kind { WIRE_ANSWER = 1, WIRE_COMPLETE = 2, WIRE_GONE = 3 };

/* Bus to client: one or more records in a message, each followed by `len`
 * bytes and padded to 8. An answer's bytes go back into the ioctl's argument
 * (or, to an open, are what read() on the node gives); a completion's into
 * the URB's buffer at `offset`. Gone: the device left the bus. */
struct wire_record {
    uint32_t kind;
    int32_t result; /* answer: the ioctl's return value; completion: status */
    int32_t error;  /* answer: errno when result is -1; completion: actual length */
    uint32_t offset;
    uint32_t len;
    uint32_t reserved;
    uint64_t tag; /* completion: the client's URB pointer */
};

#define WIRE_ALIGN(n) (((n) + 7u) & ~7u)

/* The largest message either side sends. */
#define WIRE_MAX_MESSAGE (192u * 1024u)

#endif
