/* A slow disk for the benchmarks: a file system in user space of one file, "disk", served by
 * the FUSE protocol straight from /dev/fuse (no library), that waits a while before each write
 * and each flush of the file and then makes them on a backing file. A loop device over "disk",
 * with direct I/O, formatted ext4, is then a disk whose every write and flush takes that long.
 *
 *   slow_disk MOUNT_POINT BACKING_FILE SIZE_MIB DELAY_US [THREADS]
 *
 * mounts the file system at MOUNT_POINT (as root), serves it with THREADS threads (16 by
 * default; 1 is a disk that takes one request at a time) until it is unmounted, then ends. The
 * backing file is made sparse, SIZE_MIB long.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

/* The kernel's root directory is node 1 (FUSE_ROOT_ID), so the one file takes the next number.
   buffer_size bounds the data of one read request, and each worker's request buffer is that plus
   4096 bytes. */
enum { most_threads = 64, buffer_size = 1 << 20, disk_node = 2 };

/* These four are set by main before it starts a thread and only read afterwards, so the workers
   share them without a lock. */
static int fuse_fd;
static int backing;
static uint64_t disk_size;
static long delay_us;

static void wait_a_while(void) {
    /* Splits microseconds into seconds and nanoseconds, as tv_nsec must stay below a second:
       2500000 gives 2 s and 500000000 ns. */
    struct timespec wait = {delay_us / 1000000, (delay_us % 1000000) * 1000};
    /* An interrupted nanosleep writes the time left back into wait, so the next turn sleeps only
       the rest. */
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

/* The header and data go out in one writev, because the kernel takes each write to the device as
   one whole reply. unique names the request answered, so threads may reply in any order. The error
   is a positive errno, negated here as the protocol wants. */
static void reply(uint64_t unique, int error, const void* data, size_t size) {
    struct fuse_out_header out = {(uint32_t)(sizeof out + size), -error, unique};
    struct iovec parts[2] = {{&out, sizeof out}, {(void*)data, size}};
    (void)writev(fuse_fd, parts, data != NULL && size > 0 ? 2 : 1);
}

static void attributes(uint64_t node, struct fuse_attr* attr) {
    memset(attr, 0, sizeof *attr);
    attr->ino = node;
    attr->nlink = node == FUSE_ROOT_ID ? 2 : 1;
    attr->mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0600;
    attr->size = node == FUSE_ROOT_ID ? 0 : disk_size;
    /* Counted in units of 512 bytes whatever blksize says: a disk of 1 MiB has 2048. */
    attr->blocks = attr->size / 512;
    attr->blksize = 4096;
}

/* Runs on the calling worker's thread, so a delay holds up that worker alone: with 16 threads, 16
   writes can wait at once, with one they queue. */
static void serve(const struct fuse_in_header* in, const char* body, size_t body_size) {
    switch (in->opcode) {
        case FUSE_INIT: {
            const struct fuse_init_in* asked = (const void*)body;
            struct fuse_init_out init = {0};
            init.major = FUSE_KERNEL_VERSION;
            init.minor =
                asked->minor < FUSE_KERNEL_MINOR_VERSION ? asked->minor : FUSE_KERNEL_MINOR_VERSION;
            init.max_readahead = asked->max_readahead;
            init.max_background = 64;
            init.congestion_threshold = 48;
            /* 128 KiB is 32 pages of 4096 bytes, so this limit and max_pages agree there. */
            init.max_write = 128 * 1024;
            init.max_pages = 32;
            /* Only flags that the kernel offered may be accepted. */
            init.flags = (FUSE_MAX_PAGES | FUSE_ASYNC_DIO) & asked->flags;
            reply(in->unique, 0, &init, sizeof init);
            return;
        }
        case FUSE_LOOKUP: {
            if (in->nodeid != FUSE_ROOT_ID || body_size == 0 || strcmp(body, "disk") != 0) {
                reply(in->unique, ENOENT, NULL, 0);
                return;
            }
            struct fuse_entry_out entry = {0};
            entry.nodeid = disk_node;
            /* In seconds: the kernel may keep the name and attributes for an hour, which suits a
               size that never changes while serving. */
            entry.entry_valid = entry.attr_valid = 3600;
            attributes(disk_node, &entry.attr);
            reply(in->unique, 0, &entry, sizeof entry);
            return;
        }
        case FUSE_GETATTR:
        /* A change of attributes is answered like a query: nothing is altered, and the reply shows
           the fixed values. */
        case FUSE_SETATTR: {
            struct fuse_attr_out out = {0};
            out.attr_valid = 3600;
            attributes(in->nodeid, &out.attr);
            reply(in->unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            struct fuse_open_out open_out = {0};
            reply(in->unique, 0, &open_out, sizeof open_out);
            return;
        }
        case FUSE_READ: {
            const struct fuse_read_in* read_in = (const void*)body;
            /* One buffer per thread, so that concurrent reads don't overwrite each other, and
               static to keep 1 MiB off the stack. */
            static __thread char data[buffer_size];
            const size_t size = read_in->size < sizeof data ? read_in->size : sizeof data;
            const ssize_t got = pread(backing, data, size, (off_t)read_in->offset);
            reply(in->unique, got < 0 ? errno : 0, data, got < 0 ? 0 : (size_t)got);
            return;
        }
        case FUSE_WRITE: {
            const struct fuse_write_in* write_in = (const void*)body;
            wait_a_while();
            const ssize_t put =
                pwrite(backing, body + sizeof *write_in, write_in->size, (off_t)write_in->offset);
            struct fuse_write_out out = {put < 0 ? 0 : (uint32_t)put, 0};
            reply(in->unique, put < 0 ? errno : 0, &out, sizeof out);
            return;
        }
        case FUSE_FSYNC:
            wait_a_while();
            reply(in->unique, fdatasync(backing) != 0 ? errno : 0, NULL, 0);
            return;
        /* FUSE_FLUSH comes from closing a descriptor, not from a sync, so it isn't delayed. */
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
            reply(in->unique, 0, NULL, 0);
            return;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return; /* no reply */
        default:
            reply(in->unique, ENOSYS, NULL, 0);
            return;
    }
}

static void* worker(void* unused) {
    (void)unused;
    char* buffer = malloc(buffer_size + 4096);
    if (buffer == NULL) {
        return NULL;
    }
    for (;;) {
        const ssize_t got = read(fuse_fd, buffer, buffer_size + 4096);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) {
            continue;
        }
        /* The cast keeps the comparison signed: without it, a got of -1 would turn into a huge
           unsigned number and pass as a request. */
        if (got < (ssize_t)sizeof(struct fuse_in_header)) {
            break; /* unmounted (ENODEV), or the device is gone */
        }
        const struct fuse_in_header* in = (const void*)buffer;
        serve(in, buffer + sizeof *in, (size_t)got - sizeof *in);
        /* Ends this worker only; the others leave when their read fails after the unmount. */
        if (in->opcode == FUSE_DESTROY) {
            break;
        }
    }
    free(buffer);
    return NULL;
}

int main(int argc, char** argv) {
    /* atoi gives 0 for text that isn't a number, which the range check below refuses. */
    const int threads = argc == 6 ? atoi(argv[5]) : 16;
    if ((argc != 5 && argc != 6) || threads < 1 || threads > most_threads) {
        fprintf(stderr, "usage: slow_disk MOUNT_POINT BACKING_FILE SIZE_MIB DELAY_US [THREADS]\n");
        return 2;
    }
    disk_size = strtoull(argv[3], NULL, 10) << 20;
    delay_us = strtol(argv[4], NULL, 10);
    backing = open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (backing < 0 || ftruncate(backing, (off_t)disk_size) != 0) {
        perror(argv[2]);
        return 1;
    }
    /* Opened before mounting, since the mount options carry its descriptor number. */
    fuse_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_fd < 0) {
        perror("/dev/fuse");
        return 1;
    }
    char options[128];
    snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other",
             fuse_fd);
    if (mount("slow_disk", argv[1], "fuse.slow_disk", MS_NOSUID | MS_NODEV, options) != 0) {
        perror("mount");
        return 1;
    }
    pthread_t running[most_threads];
    for (int k = 0; k < threads; ++k) {
        pthread_create(&running[k], NULL, worker, NULL);
    }
    /* Returning from main would end the process and its workers, so it waits here until they stop. */
    for (int k = 0; k < threads; ++k) {
        pthread_join(running[k], NULL);
    }
    return 0;
}
