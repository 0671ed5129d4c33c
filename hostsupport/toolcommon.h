// Kept for the configuration reader alone, until it includes secrets.h itself;
// everything else includes the header of the concern it uses.
#ifndef HOSTSUPPORT_TOOLCOMMON_H
#define HOSTSUPPORT_TOOLCOMMON_H

#include "secrets.h"

#endif  // HOSTSUPPORT_TOOLCOMMON_H
