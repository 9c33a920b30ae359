// SPDX-License-Identifier: Apache-2.0
// Where the daemon may write as root: only where nobody but root can change
// what a path names. A file written there by path, by the daemon or by the
// shell it runs, cannot be swapped for a link, a FIFO or another file between
// the daemon's look and the write.
#ifndef TARNVALE_ROOT_ONLY_PLACE_H
#define TARNVALE_ROOT_ONLY_PLACE_H

#include <sys/stat.h>

// nullptr when only root can change the directory or regular file `st`
// describes: it is owned by root (or by the daemon's own user, who can
// change it anyway), neither its group nor others may write it, and a
// regular file has one link (a second name elsewhere would be written
// through as well). Otherwise the cause, a phrase of TarnValeTexts.h that
// follows "is": TEXT_PLACE_NOT_ROOTS, TEXT_PLACE_SHARED, TEXT_PLACE_LINKED,
// or TEXT_NOT_REGULAR_FILE for anything but a directory or a regular file.
const char* WhyOthersMayChange(const struct stat& st);

// The same for the entry at `path`, not followed if it is a link (a link
// is TEXT_NOT_REGULAR_FILE); nullptr also when nothing can be found there.
// With `must_be_dir`, anything but a directory is TEXT_PLACE_NOT_DIRECTORY.
const char* WhyOthersMayChangePath(const char* path, bool must_be_dir);

#endif
