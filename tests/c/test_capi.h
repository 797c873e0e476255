/* Shared pieces of the C test program. */
#ifndef VELORIN_TESTS_C_TEST_CAPI_H
#define VELORIN_TESTS_C_TEST_CAPI_H

#include <stdbool.h>
#include <stddef.h>

#include <velorin/bno055_c.h>

struct test_group {
    const char* name;
    void (*run)(void);
};

/* Every getter with an output record, as one table. */
struct getter_case {
    const char* name;
    bool (*call)(bno055_t* h, void* out);
    size_t size;
    bool single_register; /* a failed single-register read runs the full recovery */
};
extern const struct getter_case getter_cases[];
extern const size_t getter_case_count;

void expect_failed_read_untouched(bno055_t* h, const struct getter_case* g);

void sleep_ms(long ms);
int count_open_fds(void);
const char* scratch_dir(void);
void scratch_path(char* out, size_t size, const char* name);
bool write_file(const char* path, const unsigned char* bytes, size_t size);
long read_file(const char* path, unsigned char* bytes, size_t size);
bool file_exists(const char* path);

/* Groups that need the virtual chip (test_capi_chip.c). */
bool sim_available(void);
extern const struct test_group sim_groups[];
extern const size_t sim_group_count;

#endif
