// SPDX-License-Identifier: Apache-2.0
// The INI parameter file, loaded for iniparser from one descriptor: the path
// is opened once without blocking, the open file must be regular, and no
// more than kMaxParamsFileSize bytes are ever read from it.
#ifndef TARNVALE_PARAMS_FILE_H
#define TARNVALE_PARAMS_FILE_H

#include <stddef.h>

#include <iniparser.h>

// Four keys need a few hundred bytes; iniparser's time grows much faster
// than the file it reads.
constexpr size_t kMaxParamsFileSize = 64 * 1024;

// The dictionary of the file at `filepath`, to be freed with
// iniparser_freedict, or nullptr. A file that cannot be opened or read, is
// not a regular file or holds more than kMaxParamsFileSize bytes (also one
// that grows past them while it is read) is logged at err once, with the
// path and the cause; a file iniparser rejects is reported by iniparser, on
// standard error, under `filepath`.
dictionary* LoadParamsFile(const char* filepath);

#endif
