// port_point.cpp - OSSimPoint (os_point.h) on the Linux port: no point of
// its own. The processor takes interrupts wherever the interrupt flag allows,
// so the application's marked places need nothing here.
#include "os_point.h"

void OSSimPoint(void) {}
