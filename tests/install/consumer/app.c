/* Builds against an installed velorin through pkg-config, with each
 * documented include form. */
#ifdef VELORIN_FLAT_INCLUDE
#include <bno055_c.h>
#else
#include <velorin/bno055_c.h>
#endif
#include <stdio.h>

int main(void) {
    bno055_quaternion_t q = {1.0f, 0.0f, 0.0f, 0.0f};
    bno055_vector3_t e = bno055_to_euler_degrees(&q);
    printf("%g %g %g\n", e.x, e.y, e.z);
    return (e.x == 0.0f && e.y == 0.0f && e.z == 0.0f) ? 0 : 1;
}
