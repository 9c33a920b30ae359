// SPDX-License-Identifier: Apache-2.0
// A model of what Debian's /bin/sh (dash) makes of `echo "TEXT"`: the
// double-quote unescaping of the shell, then the XSI backslash sequences of
// its echo builtin. Fast enough to run on every fuzz input; the shell-model
// test keeps it honest against the real /bin/sh.
#ifndef TARNVALE_FUZZ_SHELL_MODEL_H
#define TARNVALE_FUZZ_SHELL_MODEL_H

#include <stddef.h>

#include <string>

// Reads a double-quoted word from `text` starting just after its opening
// quote. On success stores the word as the shell passes it on, and the index
// of the closing quote. Fails when the quote is never closed or when an
// unescaped `$` or backquote would start an expansion.
bool ShellDoubleQuoted(const std::string& text, std::string* word, size_t* close_quote);

// The bytes `echo` writes for one argument, its newline included unless the
// argument asks to suppress it.
std::string ShellEcho(const std::string& argument);

#endif
