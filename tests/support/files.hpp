#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// The whole of a file, bytes unchanged; throws when it cannot be opened, so that a missing file
// never passes for an empty one.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}
