#pragma once
// Method docstrings of the modules are written as a line break, then each line followed by a
// line break, then a run of blanks (the indentation the documentation tools expect).
#include <initializer_list>
#include <string>
#include <vector>

namespace Arvane3 {

inline std::string method_doc(const std::vector<const char *> &lines, int trailing_blanks = 12) {
    std::string doc = "\n";
    for (const char *line : lines) {
        doc += line;
        doc += '\n';
    }
    doc.append(static_cast<std::size_t>(trailing_blanks), ' ');
    return doc;
}

inline std::string method_doc(std::initializer_list<const char *> lines, int trailing_blanks = 12) {
    return method_doc(std::vector<const char *>(lines), trailing_blanks);
}

} // namespace Arvane3
