// The PEI services table the module is given, and the double pointer the
// entry point receives. Every service call the module makes is traced on
// the report ("@procinit call service=..."); calls of entries the core does
// not provide fail the boot.
#pragma once

#include "platform/pei_services.h"

const EFI_PEI_SERVICES** PeiServicesPointer();
