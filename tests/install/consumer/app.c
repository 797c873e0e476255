/* Builds against an installed velorin through pkg-config. */
#include <velorin/bno055_c.h>
#include <stdio.h>

int main(void) {
    bno055_quaternion_t q = {1.0f, 0.0f, 0.0f, 0.0f};
    bno055_vector3_t e = bno055_to_euler_degrees(&q);
    printf("%g %g %g\n", e.x, e.y, e.z);
    return (e.x == 0.0f && e.y == 0.0f && e.z == 0.0f) ? 0 : 1;
}
