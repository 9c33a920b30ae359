// SPDX-License-Identifier: Apache-2.0
// The local time zone of the time stamps. glibc loads it from the file TZ
// names (or /etc/localtime) with a blocking open, once for each new TZ and
// again whenever /etc/localtime changes: a FIFO or a device named there
// would hold the process in its first time stamp, a log call included.
#ifndef TARNVALE_LOCAL_ZONE_H
#define TARNVALE_LOCAL_ZONE_H

// Called once at start, before anything takes a time stamp: loads the zone
// as tzset would, or UTC while its file is neither a regular file nor
// missing; TZ stays as it is, for the shell.
void LoadZone();

// tzset, so that a change of TZ or /etc/localtime counts from here on,
// unless the zone file is neither a regular file nor missing: then the zone
// in use stays, and that is logged once until the file can be read again.
// One stat a call while nothing changed: tzset runs only for another TZ or
// a zone file that stat finds changed, the only cases where it would load
// anything.
void FollowZone();

#endif
