#pragma once

// The golden texts under tests/data/: prompts and fixed messages as a model must receive them,
// byte for byte (a golden file holds exactly the text, with no line feed added at its end).

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kestrune::golden {

// The text of tests/data/NAME; throws when the file cannot be read.
inline std::string golden_text(const std::string& name) {
    std::ifstream in(std::string(KESTRUNE_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the golden text tests/data/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kestrune::golden
