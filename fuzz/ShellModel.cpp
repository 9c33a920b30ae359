#include "ShellModel.h"

namespace {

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
        if (c == '$' || c == '`') {
            return false;
        }
        if (c == '\\' && i + 1 < text.size()) {
            char next = text[i + 1];
            if (next == '$' || next == '`' || next == '"' || next == '\\') {
                word->push_back(next);
                ++i;
                continue;
            }
            if (next == '\n') {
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
        if (argument[i] != '\\' || i + 1 == argument.size()) {
            out.push_back(argument[i]);
            continue;
        }
        char c = argument[++i];
        switch (c) {
            case 'c':
                return out;
            case '\\':
                out.push_back('\\');
                continue;
            case 'a':
                out.push_back('\a');
                continue;
            case 'b':
                out.push_back('\b');
                continue;
            case 'e':
                out.push_back('\x1b');
                continue;
            case 'f':
                out.push_back('\f');
                continue;
            case 'n':
                out.push_back('\n');
                continue;
            case 'r':
                out.push_back('\r');
                continue;
            case 't':
                out.push_back('\t');
                continue;
            case 'v':
                out.push_back('\v');
                continue;
            default:
                break;
        }
        if (!IsOctal(c)) {
            // Not a sequence: the backslash stays and the character is read
            // as an ordinary one.
            out.push_back('\\');
            --i;
            continue;
        }
        // \0 introduces up to three octal digits; other digits start them.
        if (c == '0' && i + 1 < argument.size() && IsOctal(argument[i + 1])) {
            ++i;
        }
        unsigned value = 0;
        for (int digits = 0; digits < 3 && i < argument.size() && IsOctal(argument[i]);
             ++digits, ++i) {
            value = value * 8 + static_cast<unsigned>(argument[i] - '0');
        }
        --i;
        out.push_back(static_cast<char>(value));
    }
    out.push_back('\n');
    return out;
}
