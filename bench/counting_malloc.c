/*
 * The allocation functions here forward to glibc's __libc_ entry points and keep three shared
 * totals in step. New blocks pass through counted(), free() takes them out again, and realloc()
 * corrects the bytes by the difference. The totals change through relaxed atomics, so threads
 * update them without a lock.
 */
#include "counting_malloc.h"

#include <errno.h>
#include <stddef.h>

#include <malloc.h>

/* glibc's own allocator, under the names it exports for replacements. */
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);

static long blocks;
static long bytes;
static long allocations;

static void *counted(void *p)
{
    /* A failed allocation adds nothing, and NULL goes back to the caller as it came. */
    if (p != NULL) {
        __atomic_add_fetch(&blocks, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&bytes, (long)malloc_usable_size(p),
                           __ATOMIC_RELAXED);
        __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
    }
    return p;
}

struct heap_count heap_count_now(void)
{
    struct heap_count c;
    /* Three separate loads: while other threads allocate, the fields may come from slightly
       different moments. */
    c.blocks = __atomic_load_n(&blocks, __ATOMIC_RELAXED);
    c.bytes = __atomic_load_n(&bytes, __ATOMIC_RELAXED);
    c.allocations = __atomic_load_n(&allocations, __ATOMIC_RELAXED);
    return c;
}

void *malloc(size_t size)
{
    return counted(__libc_malloc(size));
}

void *calloc(size_t n, size_t size)
{
    return counted(__libc_calloc(n, size));
}

void free(void *p)
{
    if (p != NULL) {
        __atomic_sub_fetch(&blocks, 1, __ATOMIC_RELAXED);
        /* The size has to be read before __libc_free(), while the block is still valid. */
        __atomic_sub_fetch(&bytes, (long)malloc_usable_size(p),
                           __ATOMIC_RELAXED);
    }
    __libc_free(p);
}

void *realloc(void *p, size_t size)
{
    if (p == NULL)
        return malloc(size);
    if (size == 0) {
        free(p);
        return NULL;
    }
    /* The old block is gone only when the reallocation succeeds. */
    long before = (long)malloc_usable_size(p);
    void *q = __libc_realloc(p, size);
    if (q != NULL) {
        /* Blocks stay as they are, since one block replaces another; going from 24 to 40 usable
           bytes adds 16, and shrinking adds a negative number. */
        __atomic_add_fetch(&bytes, (long)malloc_usable_size(q) - before,
                           __ATOMIC_RELAXED);
        __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
    }
    return q;
}

void *memalign(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    /* With 8-byte pointers, 24 passes the first test but fails the second, as 24 & 23 is 16. */
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = counted(__libc_memalign(alignment, size));
    if (p == NULL)
        return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t size)
{
    return counted(__libc_memalign(4096, size));
}

void *pvalloc(size_t size)
{
    /* Rounds up to whole 4096-byte pages: 5000 becomes 8192. */
    return counted(__libc_memalign(4096, (size + 4095) & ~(size_t)4095));
}
