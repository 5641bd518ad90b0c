// Dispatch of served multiplex calls to the redirector services and the
// CD-ROM extension functions.
#pragma once
#include <stdint.h>

// Called by the multiplex entry on the private stack for AH=11h and AH=15h.
extern "C" void int2f_dispatch();
