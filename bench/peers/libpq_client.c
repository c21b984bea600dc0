/* The PostgreSQL side of the peer comparison: the same work through libpq.
 *
 *   libpq_client CONNINFO fetch-text    PQexec of the whole peer_rows table, text results, every value read
 *   libpq_client CONNINFO fetch-binary  the same with binary results; int, double and date decoded
 *   libpq_client CONNINFO select        a prepared one-row SELECT, 10^4 times, each row's values read
 *   libpq_client CONNINFO insert        10^5 prepared INSERTs in pipeline mode (a sync every 1000)
 *   libpq_client CONNINFO connect       100 connections opened, logged in and closed
 *
 * Prints "peak-rss-kib N" and "cpu SECONDS COUNT" like pantu_client: the
 * process's peak resident memory, and its user+system CPU for the measured
 * part alone (select adds its wall time: "cpu SECONDS COUNT WALL").
 */
#define _POSIX_C_SOURCE 200809L  /* clock_gettime under -std=c11 */

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static double cpu_seconds(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/* Wall time of the measured part of a round-trip loop (0: not measured), so
   that a peer can be made to wait as long as another. */
static double g_wall = 0;

static double wall_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void fail(PGconn* c, const char* what) {
    fprintf(stderr, "%s failed: %s\n", what, c ? PQerrorMessage(c) : "");
    exit(1);
}

static PGconn* login(const char* conninfo) {
    PGconn* c = PQconnectdb(conninfo);
    if (PQstatus(c) != CONNECTION_OK) fail(c, "connect");
    return c;
}

static void expect(PGconn* c, PGresult* r, ExecStatusType status, const char* what) {
    if (PQresultStatus(r) != status) fail(c, what);
}

static uint64_t big_endian64(const char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | (unsigned char)p[i];
    return v;
}

/* Reads every value as a C caller does: text results as the strings libpq
   hands out; binary ones decoded where the type is fixed-size (int4,
   float8, date), the numeric left in its wire form. */
static double fetch(PGconn* c, int binary, long long* rows) {
    const char* sql = "SELECT n, half, label, amount, day FROM peer_rows";
    double start = cpu_seconds();
    PGresult* r = PQexecParams(c, sql, 0, NULL, NULL, NULL, NULL, binary);
    expect(c, r, PGRES_TUPLES_OK, "fetch");
    int n = PQntuples(r);
    long long sum = 0;
    for (int i = 0; i < n; ++i) {
        if (binary) {
            uint32_t n32;
            memcpy(&n32, PQgetvalue(r, i, 0), 4);
            sum += (int32_t)ntohl(n32);
            uint64_t bits = big_endian64(PQgetvalue(r, i, 1));
            double d;
            memcpy(&d, &bits, 8);
            sum += (long long)d;
            sum += PQgetlength(r, i, 2) + (unsigned char)PQgetvalue(r, i, 2)[0];
            sum += PQgetlength(r, i, 3) + (unsigned char)PQgetvalue(r, i, 3)[0];
            uint32_t day;
            memcpy(&day, PQgetvalue(r, i, 4), 4);
            sum += (int32_t)ntohl(day);
        } else {
            for (int col = 0; col < 5; ++col) sum += PQgetlength(r, i, col) + (unsigned char)PQgetvalue(r, i, col)[0];
        }
    }
    PQclear(r);
    double spent = cpu_seconds() - start;
    *rows = n;
    if (sum == 42) puts("");
    return spent;
}

static double select_one(PGconn* c, long long* trips) {
    *trips = 10000;
    PGresult* p = PQprepare(c, "one", "SELECT n, half, label, amount, day FROM peer_one WHERE n = $1", 0, NULL);
    expect(c, p, PGRES_COMMAND_OK, "prepare");
    PQclear(p);
    const char* values[1] = {"7"};
    long long sum = 0;
    double start = cpu_seconds();
    const double began = wall_seconds();
    for (long long i = 0; i < *trips; ++i) {
        PGresult* r = PQexecPrepared(c, "one", 1, values, NULL, NULL, 0);
        expect(c, r, PGRES_TUPLES_OK, "select");
        if (PQntuples(r) != 1) fail(c, "one-row select (no row)");
        for (int col = 0; col < 5; ++col) sum += PQgetlength(r, 0, col) + (unsigned char)PQgetvalue(r, 0, col)[0];
        PQclear(r);
    }
    double spent = cpu_seconds() - start;
    g_wall = wall_seconds() - began;
    if (sum == 42) puts("");
    return spent;
}

/* Pipeline mode: the inserts go out without waiting for each answer; a sync
   every 1000 keeps the answers waiting in the socket small enough that
   neither side blocks on a full buffer. */
static double insert(PGconn* c, long long* rows) {
    const long long total = 100000, per_sync = 1000;
    *rows = total;
    PGresult* p = PQprepare(c, "put", "INSERT INTO peer_batch (n, half, label, amount, day) VALUES ($1, $2, $3, $4, $5)",
                            0, NULL);
    expect(c, p, PGRES_COMMAND_OK, "prepare");
    PQclear(p);
    char n[24], half[32], label[32], amount[32], day[16];
    const char* values[5] = {n, half, label, amount, day};
    double start = cpu_seconds();
    if (!PQenterPipelineMode(c)) fail(c, "pipeline mode");
    for (long long first = 0; first < total; first += per_sync) {
        for (long long r = first; r < first + per_sync; ++r) {
            snprintf(n, sizeof n, "%lld", r);
            snprintf(half, sizeof half, "%.17g", (double)r * 0.5);
            snprintf(label, sizeof label, "item-%015lld", r);
            snprintf(amount, sizeof amount, "%lld.99", r);
            snprintf(day, sizeof day, "2005-%02lld-%02lld", 1 + r % 12, 1 + r % 28);
            if (!PQsendQueryPrepared(c, "put", 5, values, NULL, NULL, 0)) fail(c, "send insert");
        }
        if (!PQpipelineSync(c)) fail(c, "pipeline sync");
        for (long long r = first; r < first + per_sync; ++r) {
            PGresult* res = PQgetResult(c);
            expect(c, res, PGRES_COMMAND_OK, "insert");
            PQclear(res);
            if (PQgetResult(c) != NULL) fail(c, "insert (more than one result)");
        }
        PGresult* sync = PQgetResult(c);
        expect(c, sync, PGRES_PIPELINE_SYNC, "pipeline sync result");
        PQclear(sync);
    }
    if (!PQexitPipelineMode(c)) fail(c, "leave pipeline mode");
    return cpu_seconds() - start;
}

static double connects(const char* conninfo, long long* count) {
    *count = 100;
    double start = cpu_seconds();
    for (long long i = 0; i < *count; ++i) PQfinish(login(conninfo));
    return cpu_seconds() - start;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s CONNINFO fetch-text|fetch-binary|select|insert|connect\n", argv[0]);
        return 2;
    }
    const char* conninfo = argv[1];
    const char* mode = argv[2];
    long long count = 0;
    double spent = 0;
    if (strcmp(mode, "connect") == 0) {
        PQfinish(login(conninfo)); /* the library's one-time set-up is not a connection's cost */
        spent = connects(conninfo, &count);
    } else {
        PGconn* c = login(conninfo);
        if (strcmp(mode, "fetch-text") == 0) spent = fetch(c, 0, &count);
        else if (strcmp(mode, "fetch-binary") == 0) spent = fetch(c, 1, &count);
        else if (strcmp(mode, "select") == 0) spent = select_one(c, &count);
        else if (strcmp(mode, "insert") == 0) spent = insert(c, &count);
        else {
            fprintf(stderr, "unknown mode %s\n", mode);
            return 2;
        }
        PQfinish(c);
    }
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    printf("peak-rss-kib %ld\n", u.ru_maxrss);
    if (g_wall > 0) printf("cpu %.6f %lld %.6f\n", spent, count, g_wall);
    else printf("cpu %.6f %lld\n", spent, count);
    return 0;
}
