/* What holding a million fetched rows costs a process in memory alone: the
 * rows' bytes made present, written row by row, then freed, and nothing else.
 *
 *   memory_floor mapped BYTES   1 MiB pages mapped and made present at once,
 *                               as our fetch carves its rows
 *   memory_floor blocks BYTES   2 KiB malloc blocks, as libpq keeps a result
 *
 * Prints the CPU time (user + system) it took. Run with each client's bytes
 * a row (ours about 280, libpq about 156 for the peer table) to see what the
 * difference in row size alone costs, apart from any parsing. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>

static double cpu_seconds(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static long mapped(size_t row, long rows) {
    const size_t page = (size_t)1 << 20, per = page / row, n = ((size_t)rows + per - 1) / per;
    char** pages = malloc(n * sizeof *pages);
    long sum = 0;
    if (pages == NULL) return -1;
    for (size_t p = 0; p < n; ++p) {
        pages[p] = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (pages[p] == MAP_FAILED) return -1;
        for (size_t r = 0; r < per; ++r) memset(pages[p] + r * row, (int)r, row);
    }
    for (size_t p = 0; p < n; ++p) {
        sum += pages[p][0];
        munmap(pages[p], page);
    }
    free(pages);
    return sum;
}

static long blocks(size_t row, long rows) {
    const size_t block = 2048, per = block / row, n = ((size_t)rows + per - 1) / per;
    char** all = malloc(n * sizeof *all);
    long sum = 0;
    if (all == NULL) return -1;
    for (size_t b = 0; b < n; ++b) {
        all[b] = malloc(block);
        if (all[b] == NULL) return -1;
        for (size_t r = 0; r < per; ++r) memset(all[b] + r * row, (int)r, row);
    }
    for (size_t b = 0; b < n; ++b) {
        sum += all[b][0];
        free(all[b]);
    }
    free(all);
    return sum;
}

int main(int argc, char** argv) {
    const long rows = 1000000;
    const size_t row = argc == 3 ? strtoul(argv[2], NULL, 10) : 0;
    if (row == 0 || row > 2048 || (strcmp(argv[1], "mapped") != 0 && strcmp(argv[1], "blocks") != 0)) {
        fprintf(stderr, "usage: %s mapped|blocks BYTES_A_ROW (1 to 2048)\n", argv[0]);
        return 2;
    }
    const double start = cpu_seconds();
    const long sum = argv[1][0] == 'm' ? mapped(row, rows) : blocks(row, rows);
    if (sum < 0) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    printf("%s %zu bytes a row: %.3f s CPU for %ld rows\n", argv[1], row, cpu_seconds() - start, rows);
    if (sum == 42) puts("");  /* keeps the reads */
    return 0;
}
