// A stand-in server that answers one client's requests with replies recorded
// from the reference server, so that our client's round trip can be measured
// against a server as quick as PostgreSQL (the reference server is written in
// Python and takes a few hundred microseconds to answer; a client that waits
// longer also spends more CPU going to sleep and waking up).
//
//   replay_server record UPSTREAM_HOST UPSTREAM_PORT FILE
//       listens on a free loopback port (printed on the first line of
//       stdout), takes one client, passes its messages to the upstream server
//       and the replies back, and writes every request with the reply that
//       answered it to FILE when the client is gone.
//   replay_server replay FILE [DELAY_US]
//       listens on a free loopback port (printed on the first line of
//       stdout) and serves any number of clients one after the other: the
//       n-th request of a connection gets the n-th recorded reply at once, or
//       after DELAY_US microseconds of busy waiting (a fixed server latency),
//       with the request's sequence number copied into the reply's headers.
//       A request whose message type differs from the recorded one ends the
//       connection with a note on stderr, so that a client that changed its
//       requests cannot be served a reply that does not belong to them.
//       Runs until stdin reaches end of file.
//   replay_server bare HOST PORT FILE FIRST COUNT
//       the floor a client of HOST:PORT can reach: sends the recorded
//       requests to the live server one after the other, each once the reply
//       to the one before has arrived whole, doing nothing else, and prints
//       "cpu SECONDS COUNT WALL" for exchanges FIRST to FIRST + COUNT - 1 (the
//       ones before them, such as the login, are not counted).
//
// Messages are a 14-byte header (body length, sequence number, statement id
// with the more-chunks bit, message type; little-endian) and the body.
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { HEADER = 14, MAX_BODY = 64 << 20, READ_CHUNK = 65536 };

typedef struct {
    unsigned char* data;
    size_t length, capacity;
} Bytes;

static void die(const char* what) {
    perror(what);
    exit(1);
}

static void reserve(Bytes* b, size_t extra) {
    if (b->length + extra <= b->capacity) return;
    size_t capacity = b->capacity ? b->capacity : 4096;
    while (capacity < b->length + extra) capacity *= 2;
    b->data = realloc(b->data, capacity);
    if (b->data == NULL) die("realloc");
    b->capacity = capacity;
}

static void append(Bytes* b, const void* data, size_t length) {
    reserve(b, length);
    memcpy(b->data + b->length, data, length);
    b->length += length;
}

static uint32_t get32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// Buffered reading of whole messages from one socket.
typedef struct {
    int fd;
    Bytes in;
    size_t start;
} Reader;

// Makes `need` bytes available from reader->start; 0 at end of stream.
static int fill(Reader* r, size_t need) {
    while (r->in.length - r->start < need) {
        if (r->start > 0) {
            memmove(r->in.data, r->in.data + r->start, r->in.length - r->start);
            r->in.length -= r->start;
            r->start = 0;
        }
        reserve(&r->in, READ_CHUNK);
        ssize_t n = recv(r->fd, r->in.data + r->in.length, r->in.capacity - r->in.length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        r->in.length += (size_t)n;
    }
    return 1;
}

// The next message (header and body) as a pointer into the reader's buffer,
// valid until the next call; NULL at end of stream or on a body too large.
static const unsigned char* next_message(Reader* r, size_t* size) {
    if (!fill(r, HEADER)) return NULL;
    uint32_t body = get32(r->in.data + r->start);
    if (body > MAX_BODY) {
        fprintf(stderr, "replay_server: message body of %u bytes refused\n", body);
        return NULL;
    }
    if (!fill(r, HEADER + (size_t)body)) return NULL;
    const unsigned char* message = r->in.data + r->start;
    *size = HEADER + (size_t)body;
    r->start += *size;
    return message;
}

static int more_chunks(const unsigned char* header) { return (get32(header + 8) & 0x80000000u) != 0; }

static int send_all(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        data += n;
        length -= (size_t)n;
    }
    return 1;
}

static void no_delay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

static int listen_loopback(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (struct sockaddr*)&a, &length) != 0)
        die("listen");
    printf("%d\n", ntohs(a.sin_port));
    fflush(stdout);
    return fd;
}

static int connect_to(const char* host, const char* port) {
    struct addrinfo hints, *found;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &found) != 0) die("getaddrinfo");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, found->ai_addr, found->ai_addrlen) != 0) die("connect upstream");
    freeaddrinfo(found);
    no_delay(fd);
    return fd;
}

// Record mode: one client through to the upstream server.
static int record(const char* host, const char* port, const char* path) {
    int listener = listen_loopback();
    int client = accept(listener, NULL, NULL);
    if (client < 0) die("accept");
    no_delay(client);
    int upstream = connect_to(host, port);
    Reader from_client = {client, {0}, 0}, from_upstream = {upstream, {0}, 0};
    Bytes file = {0};
    uint32_t exchanges = 0;
    size_t size;
    const unsigned char* request;
    while ((request = next_message(&from_client, &size)) != NULL) {
        if (!send_all(upstream, request, size)) break;
        uint32_t length = (uint32_t)size;
        append(&file, &length, sizeof length);
        append(&file, request, size);
        ++exchanges;
        Bytes reply = {0};
        if (!more_chunks(request)) {
            // Everything the server sends up to and including the last chunk
            // of the reply that carries this request's sequence number.
            const uint32_t sequence = get32(request + 4);
            const unsigned char* message;
            while ((message = next_message(&from_upstream, &size)) != NULL) {
                append(&reply, message, size);
                if (!send_all(client, message, size)) break;
                if (get32(message + 4) == sequence && !more_chunks(message)) break;
            }
        }
        length = (uint32_t)reply.length;
        append(&file, &length, sizeof length);
        if (reply.length) append(&file, reply.data, reply.length);
        free(reply.data);
    }
    FILE* f = fopen(path, "wb");
    if (f == NULL) die(path);
    if (fwrite(&exchanges, sizeof exchanges, 1, f) != 1 || fwrite(file.data, 1, file.length, f) != file.length)
        die("write");
    fclose(f);
    fprintf(stderr, "replay_server: %u exchanges recorded in %s\n", exchanges, path);
    close(client);
    close(upstream);
    return 0;
}

typedef struct {
    const unsigned char* request;
    size_t request_size;
    unsigned char* reply;
    size_t reply_size;
    size_t* echoes;  // offsets of the reply headers that carry the request's sequence number
    size_t echo_count;
} Exchange;

// The headers of the reply that answer the recorded request (those carrying
// its sequence number), found once.
static void find_echoes(Exchange* e) {
    const uint32_t recorded = get32(e->request + 4);
    e->echoes = malloc(sizeof *e->echoes * (e->reply_size / HEADER + 1));
    if (e->echoes == NULL) die("malloc");
    size_t at = 0;
    while (at + HEADER <= e->reply_size) {
        if (get32(e->reply + at + 4) == recorded) e->echoes[e->echo_count++] = at;
        at += HEADER + get32(e->reply + at);
    }
}

static Exchange* load(const char* path, uint32_t* count) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) die(path);
    if (fread(count, sizeof *count, 1, f) != 1) die("read");
    Exchange* all = calloc(*count ? *count : 1, sizeof *all);
    for (uint32_t i = 0; i < *count; ++i) {
        uint32_t length;
        unsigned char* data[2];
        size_t sizes[2];
        for (int part = 0; part < 2; ++part) {
            if (fread(&length, sizeof length, 1, f) != 1 || length > MAX_BODY + HEADER) die("read");
            data[part] = malloc(length ? length : 1);
            if (data[part] == NULL || (length && fread(data[part], 1, length, f) != length)) die("read");
            sizes[part] = length;
        }
        if (sizes[0] < HEADER) die("short request in recording");
        all[i] = (Exchange){data[0], sizes[0], data[1], sizes[1], NULL, 0};
        find_echoes(&all[i]);
    }
    fclose(f);
    return all;
}

// Copies the request's sequence number into the reply's answering headers.
static void echo_sequence(Exchange* e, uint32_t sequence) {
    for (size_t k = 0; k < e->echo_count; ++k) put32(e->reply + e->echoes[k] + 4, sequence);
}

static void wait_microseconds(long delay) {
    if (delay <= 0) return;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do clock_gettime(CLOCK_MONOTONIC, &now);
    while ((now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000 < delay);
}

static void serve(int client, Exchange* all, uint32_t count, long delay) {
    no_delay(client);
    Reader reader = {client, {0}, 0};
    size_t size;
    const unsigned char* request;
    for (uint32_t i = 0; i < count && (request = next_message(&reader, &size)) != NULL; ++i) {
        Exchange* e = &all[i];
        if (memcmp(request + 12, e->request + 12, 2) != 0) {
            fprintf(stderr, "replay_server: request %u has type %.2s, recorded %.2s; connection ended\n", i,
                    (const char*)request + 12, (const char*)e->request + 12);
            break;
        }
        if (e->reply_size == 0) continue;
        echo_sequence(e, get32(request + 4));
        wait_microseconds(delay);
        if (!send_all(client, e->reply, e->reply_size)) break;
    }
    free(reader.in.data);
    close(client);
}

static int replay(const char* path, long delay) {
    uint32_t count;
    Exchange* all = load(path, &count);
    int listener = listen_loopback();
    for (;;) {
        struct pollfd watch[2] = {{listener, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(watch, 2, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        if (watch[1].revents) {
            char c;
            if (read(0, &c, 1) <= 0) return 0;
        }
        if (watch[0].revents & POLLIN) {
            int client = accept(listener, NULL, NULL);
            if (client >= 0) serve(client, all, count, delay);
        }
    }
}

static double cpu_seconds(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static double wall_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Bare mode: the recorded requests to the live server, each reply read whole
// (up to the last chunk carrying the request's sequence number).
static int bare(const char* host, const char* port, const char* path, uint32_t first, uint32_t timed) {
    uint32_t count;
    Exchange* all = load(path, &count);
    if (first > count || timed > count - first) {
        fprintf(stderr, "replay_server: the recording holds %u exchanges\n", count);
        return 2;
    }
    int server = connect_to(host, port);
    Reader reader = {server, {0}, 0};
    double cpu = 0, wall = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (i == first) {
            cpu = cpu_seconds();
            wall = wall_seconds();
        }
        Exchange* e = &all[i];
        if (!send_all(server, e->request, e->request_size)) die("send");
        if (e->reply_size > 0 && !more_chunks(e->request)) {
            const uint32_t sequence = get32(e->request + 4);
            size_t size;
            const unsigned char* message;
            while ((message = next_message(&reader, &size)) != NULL)
                if (get32(message + 4) == sequence && !more_chunks(message)) break;
            if (message == NULL) die("the server ended the connection");
        }
        if (i + 1 == first + timed) {
            cpu = cpu_seconds() - cpu;
            wall = wall_seconds() - wall;
        }
    }
    close(server);
    printf("cpu %.6f %u %.6f\n", cpu, timed, wall);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "record") == 0) return record(argv[2], argv[3], argv[4]);
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "replay") == 0)
        return replay(argv[2], argc == 4 ? atol(argv[3]) : 0);
    if (argc == 7 && strcmp(argv[1], "bare") == 0)
        return bare(argv[2], argv[3], argv[4], (uint32_t)atol(argv[5]), (uint32_t)atol(argv[6]));
    fprintf(stderr,
            "usage: %s record UPSTREAM_HOST UPSTREAM_PORT FILE\n"
            "       %s replay FILE [DELAY_US]\n"
            "       %s bare HOST PORT FILE FIRST COUNT\n",
            argv[0], argv[0], argv[0]);
    return 2;
}
