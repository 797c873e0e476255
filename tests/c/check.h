/* A small test harness for the C test program: checks that count and report
 * failures with their place, and a table of named test groups. */
#ifndef VELORIN_TESTS_C_CHECK_H
#define VELORIN_TESTS_C_CHECK_H

#include <math.h>
#include <stdio.h>
#include <string.h>

/* The counters are plain ints changed without a lock, so checks must run on one thread at a time. */
extern int check_failures;
extern int check_count;
extern const char* check_group;
extern const char* check_case; /* name of the table row being checked, or NULL */

/* Counts the failure and returns, so the test goes on after a failed check. A test must return by
   itself when later steps depend on the result. */
void check_report(const char* file, int line, const char* fmt, ...);

/* The condition's text is passed through %s and not as the format, so a percent sign in it prints
   as it is. The do-while makes the macro one statement, usable in an if without braces. */
#define CHECK(cond)                                                         \
    do {                                                                    \
        ++check_count;                                                      \
        if (!(cond)) check_report(__FILE__, __LINE__, "failed: %s", #cond); \
    } while (0)

/* Each argument is evaluated once and widened to long long, so a size_t and an int compare by
   value. */
#define CHECK_INT_EQ(actual, expected)                                                       \
    do {                                                                                     \
        long long check_a_ = (long long)(actual), check_e_ = (long long)(expected);          \
        ++check_count;                                                                       \
        if (check_a_ != check_e_)                                                            \
            check_report(__FILE__, __LINE__, "%s == %lld, expected %s == %lld", #actual,     \
                         check_a_, #expected, check_e_);                                     \
    } while (0)

/* |actual - expected| <= tol; NaN never passes. */
#define CHECK_NEAR(actual, expected, tol)                                                  \
    do {                                                                                   \
        double check_a_ = (double)(actual), check_e_ = (double)(expected);                 \
        ++check_count;                                                                     \
        if (!(fabs(check_a_ - check_e_) <= (double)(tol)))                                 \
            check_report(__FILE__, __LINE__, "%s == %.9g, expected %.9g within %g", #actual, \
                         check_a_, check_e_, (double)(tol));                               \
    } while (0)

/* For structs this compares padding too, so both sides should come from byte copies. size must not
   exceed either object. */
#define CHECK_BYTES_EQ(actual, expected, size)                                             \
    do {                                                                                   \
        ++check_count;                                                                     \
        if (memcmp((actual), (expected), (size)) != 0)                                     \
            check_report(__FILE__, __LINE__, "bytes of %s differ from %s", #actual,        \
                         #expected);                                                       \
    } while (0)

/* Works only on a real array; for a pointer it would divide the pointer's size by the element's. */
#define ARRAY_LEN(a) (sizeof(a) / sizeof((a)[0]))

#endif
