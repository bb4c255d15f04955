#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace clash {

inline std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The header lines of an HTTP head ("\r\n"-separated), from `pos` to the end of `head`.
inline std::vector<std::string> headLines(const std::string &head, size_t pos)
{
    std::vector<std::string> lines;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string::npos)
            next = head.size();
        lines.push_back(head.substr(pos, next - pos));
        pos = next + 2;
    }
    return lines;
}

} // namespace clash
