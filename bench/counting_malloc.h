/*
 * A counting layer over glibc's allocator, linked into one benchmark
 * program only: it defines malloc and its relatives in the executable,
 * which every library of the process then calls (glibc supports replacing
 * them so), and keeps running totals of the blocks and bytes alive. Sizes
 * are malloc_usable_size's: what a block really takes from the heap, short
 * of glibc's own 8-byte header.
 */
#ifndef VANTOR_BENCH_COUNTING_MALLOC_H
#define VANTOR_BENCH_COUNTING_MALLOC_H

#ifdef __cplusplus
extern "C" {
#endif

struct heap_count {
    long blocks;      /* alive now */
    long bytes;       /* alive now */
    long allocations; /* ever made, reallocations included */
};

struct heap_count heap_count_now(void);

#ifdef __cplusplus
}
#endif

#endif
