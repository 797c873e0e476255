/* Heap allocations counted per thread, for the allocation figure's Python
 * cases (bench/bench.py). Preloaded (LD_PRELOAD) into the interpreter:
 * malloc, calloc and realloc are counted on their way to the C library's
 * allocator (what C++ new and the interpreter's raw allocator ask for), and,
 * once velorin_bench_count_python() is called, the blocks the interpreter
 * hands out for objects and its own buffers (most of which never reach
 * malloc). */
#define _GNU_SOURCE
#include <Python.h>

#include <stddef.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);

#define EXPORTED __attribute__((visibility("default")))

/* Static TLS: a preloaded library's own, reached without allocating. */
static __thread unsigned long long t_heap __attribute__((tls_model("initial-exec")));
static __thread unsigned long long t_python __attribute__((tls_model("initial-exec")));

EXPORTED void* malloc(size_t n) {
    ++t_heap;
    return __libc_malloc(n);
}
EXPORTED void* calloc(size_t count, size_t n) {
    ++t_heap;
    return __libc_calloc(count, n);
}
EXPORTED void* realloc(void* p, size_t n) {
    ++t_heap;
    return __libc_realloc(p, n);
}
EXPORTED void free(void* p) { __libc_free(p); }

/* The calling thread's counts so far: [0] C heap, [1] interpreter blocks. */
EXPORTED void velorin_bench_allocations(unsigned long long out[2]) {
    out[0] = t_heap;
    out[1] = t_python;
}

static PyMemAllocatorEx g_object, g_mem;

static void* countedMalloc(void* ctx, size_t n) {
    const PyMemAllocatorEx* a = ctx;
    ++t_python;
    return a->malloc(a->ctx, n);
}
static void* countedCalloc(void* ctx, size_t count, size_t n) {
    const PyMemAllocatorEx* a = ctx;
    ++t_python;
    return a->calloc(a->ctx, count, n);
}
static void* countedRealloc(void* ctx, void* p, size_t n) {
    const PyMemAllocatorEx* a = ctx;
    ++t_python;
    return a->realloc(a->ctx, p, n);
}
static void countedFree(void* ctx, void* p) {
    const PyMemAllocatorEx* a = ctx;
    a->free(a->ctx, p);
}

/* Wraps the object and memory domains (as tracemalloc does); once only, with
 * the interpreter lock held. */
EXPORTED void velorin_bench_count_python(void) {
    static int done = 0;
    if (done) return;
    done = 1;
    PyMemAllocatorEx hook;
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &g_object);
    PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &g_mem);
    hook = (PyMemAllocatorEx){&g_object, countedMalloc, countedCalloc, countedRealloc, countedFree};
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &hook);
    hook.ctx = &g_mem;
    PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &hook);
}
