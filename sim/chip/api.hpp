// Export macro of the virtual chip library (libvelorin_sim).
#pragma once

#define VELORIN_SIM_API __attribute__((visibility("default")))
