// SPDX-License-Identifier: Apache-2.0
// Where the daemon may write as root: only where nobody but root can change
// what a path names. A file written there by path, by the daemon or by the
// shell it runs, cannot be swapped for a link, a FIFO or another file between
// the daemon's look and the write.
#ifndef TARNVALE_ROOT_ONLY_PLACE_H
#define TARNVALE_ROOT_ONLY_PLACE_H

#include <stddef.h>
#include <sys/stat.h>

// nullptr when only root can change the directory or regular file `st`
// describes: it is owned by root (or by the daemon's own user, who can
// change it anyway), neither its group nor others may write it, and a
// regular file has one link (a second name elsewhere would be written
// through as well). Otherwise the cause, a phrase of TarnValeTexts.h that
// follows "is": TEXT_PLACE_NOT_ROOTS, TEXT_PLACE_SHARED, TEXT_PLACE_LINKED,
// or TEXT_NOT_REGULAR_FILE for anything but a directory or a regular file.
const char* WhyOthersMayChange(const struct stat& st);

// The same for what the absolute path `dir` and then `name` in it name, the
// whole path from / down: each directory on the way, the links on it
// followed as the kernel follows them, and the entry `name`, not followed.
// A directory on the way that others may write counts as root's when it is
// sticky and the entry taken from it is root's (no one else can remove or
// rename that entry); `dir` itself, where `name` may yet be created, must
// be root's alone. nullptr also where the path ends before `name` in a
// place only root can change: the writer meets that and reports it.
// Otherwise the cause, with the directory or file it lies in, as the links
// led there, in `where` (null with a `where_size` of 0 where the caller
// needs no place): TEXT_PLACE_NOT_DIRECTORY for a step that is no
// directory, or a cause of WhyOthersMayChange.
const char* WhyOthersMayChangeWholePath(const char* dir, const char* name, char* where,
                                        size_t where_size);

#endif
