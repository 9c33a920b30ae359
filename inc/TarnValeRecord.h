// SPDX-License-Identifier: Apache-2.0
// The event record: one time-stamped line per aging event, appended to the
// record file by the shell, and the runner that classifies the shell's exit.
#ifndef TARNVALE_RECORD_H
#define TARNVALE_RECORD_H

#include <sys/types.h>

// Record priorities; the value selects the tag of the line and nothing else.
typedef enum {
    INFO = 0,
    DEBUG = 1,
    ERROR = 2,
} LOG_TYPE;

// Fixed path of the record file and its directory; the file is created on
// the first append, its directory never is.
#define TARNVALE_RECORD_PATH "/mnt/data/tarnvale-record"
#define TARNVALE_RECORD_DIR "/mnt/data"

class TarnValeMetrics;

// Where Record counts the lines it appends and those it does not; not owned.
// Null, as at the start, counts nothing.
void SetRecordMetrics(TarnValeMetrics* metrics);

// Appends "[time][tag]: message" (at most 255 characters) to the record file.
// The caller learns nothing: a failed append is reported in the system log,
// and both are counted in the metrics SetRecordMetrics gave.
void Record(unsigned int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Returns 0 when `path`, not followed if it is a link, is missing, a regular
// file or a directory; otherwise logs that it is not written to and returns
// -1.
int CheckRecordFile(const char* path);

// Returns 0 when only root can change what `path`, an entry of `dir`,
// names: every directory from / down to `dir`, the links to it followed,
// and the entry, if any (WhyOthersMayChangeWholePath of RootOnlyPlace.h).
// Otherwise returns -1, logging the cause and the directory or file it lies
// in when they differ from the last call's.
int CheckRecordPlace(const char* dir, const char* path);

// Makes the regular record file at `path` end in a whole line before an
// append, on one descriptor opened without following a link and reading at
// most its last 64 KiB. What follows its last newline goes when it is a
// torn record line: shorter than a line (255 bytes with its newline),
// starting as a line does, holding no carriage return or zero byte, with
// any zero bytes after it (a line torn by a full or failing disk, or a power
// cut). Any other tail is kept and ended with a newline, and so is a torn
// line where truncating is refused (an append-only file). Returns 0 when the
// append may go on (also for a missing file, or one the shell will fail on
// anyway), -1 after logging why it may not: a link or no regular file found
// there, a tail that cannot be read (a record not empty that the shell
// could append to but the daemon cannot read) or ended with a newline.
int DropTornTail(const char* path);

size_t EscapeForEcho(const char* line, char* out, size_t out_size);

// Runs the formatted command (at most 255 characters; a longer one is refused,
// not cut) through system(). Returns 0 when the shell exited with code 0,
// -1 otherwise.
int exec_cmd(const char* cmd_fmt, ...) __attribute__((format(printf, 1, 2)));

// Classifies a status returned by system() and logs what it found: 0 for an
// exit code of 0, -1 for everything else.
int ecode_check(pid_t status);

#endif
