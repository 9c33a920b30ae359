// SPDX-License-Identifier: Apache-2.0
#include "ShellModel.h"

namespace {

// The one-character sequences of XSI echo and what each stands for.
struct Escape {
    char letter;
    char value;
};
const Escape kEscapes[] = {{'\\', '\\'}, {'a', '\a'}, {'b', '\b'}, {'e', '\x1b'}, {'f', '\f'},
                           {'n', '\n'},  {'r', '\r'}, {'t', '\t'}, {'v', '\v'}};

const Escape* FindEscape(char letter) {
    for (const Escape& escape : kEscapes) {
        if (escape.letter == letter) {
            return &escape;
        }
    }
    return nullptr;
}

bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

}  // namespace

bool ShellDoubleQuoted(const std::string& text, std::string* word, size_t* close_quote) {
    word->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            *close_quote = i;
            return true;
        }
        // Only an unescaped one gets here, as the branch below consumes the character after a
        // backslash.
        if (c == '$' || c == '`') {
            return false;
        }
        if (c == '\\' && i + 1 < text.size()) {
            char next = text[i + 1];
            // Before any other character, as in \t, the backslash is kept and reaches ShellEcho as
            // part of the word.
            if (next == '$' || next == '`' || next == '"' || next == '\\') {
                word->push_back(next);
                ++i;
                continue;
            }
            if (next == '\n') {
                // A backslash before a newline is a line continuation, so both vanish.
                ++i;
                continue;
            }
        }
        word->push_back(c);
    }
    return false;
}

std::string ShellEcho(const std::string& argument) {
    if (argument == "-n") {
        return "";
    }
    std::string out;
    for (size_t i = 0; i < argument.size(); ++i) {
        // A backslash at the very end has nothing to escape and is written as it stands.
        if (argument[i] != '\\' || i + 1 == argument.size()) {
            out.push_back(argument[i]);
            continue;
        }
        char c = argument[++i];
        if (c == 'c') {
            // Output ends at once, without the closing newline.
            return out;
        }
        if (const Escape* escape = FindEscape(c)) {
            out.push_back(escape->value);
            continue;
        }
        if (!IsOctal(c)) {
            // Not a sequence: the backslash stays and the character is read
            // as an ordinary one.
            out.push_back('\\');
            // Steps back so that the loop's own increment lands on this character again.
            --i;
            continue;
        }
        // \0 introduces up to three octal digits; other digits start them.
        if (c == '0' && i + 1 < argument.size() && IsOctal(argument[i + 1])) {
            // Skips the introducing zero, so \0101 and \101 both give octal 101, the letter A; a
            // lone \0 keeps its zero as the digit and gives a NUL byte.
            ++i;
        }
        unsigned value = 0;
        for (int digits = 0; digits < 3 && i < argument.size() && IsOctal(argument[i]);
             ++digits, ++i) {
            value = value * 8 + static_cast<unsigned>(argument[i] - '0');
        }
        // The digit loop stops one past the last digit, which the outer increment would otherwise
        // skip.
        --i;
        // Three digits can exceed a byte, and the cast keeps the low eight bits: \400 is 256 and
        // becomes 0.
        out.push_back(static_cast<char>(value));
    }
    out.push_back('\n');
    return out;
}
