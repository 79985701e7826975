#include <kestrune/graph/checkpoint.hpp>

#include <cstdio>
#include <random>

namespace kestrune::graph {

std::string Checkpoint::generate_id() {
    thread_local std::mt19937 generator;
    thread_local bool seeded = false;
    if (!seeded) {
        std::random_device device;
        generator.seed(device());
        seeded = true;
    }
    const auto a = static_cast<unsigned>(generator());
    const auto b = static_cast<unsigned>(generator());
    const auto c = static_cast<unsigned>(generator());
    const auto d = static_cast<unsigned>(generator());

    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x", a, b >> 16,
                  (b & 0x0FFFu) | 0x4000u, ((c >> 16) & 0x3FFFu) | 0x8000u, c & 0xFFFFu, d);
    return std::string(text, 36);
}

}  // namespace kestrune::graph
