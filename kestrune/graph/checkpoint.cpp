/*
 * Makes checkpoint ids. Four 32-bit draws from a per-thread Mersenne Twister are written as
 * hexadecimal into a 36-character string of hyphens, with the version and variant bits forced.
 */
#include <kestrune/graph/checkpoint.hpp>

#include <cstddef>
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

    // Written out by hand: formatting it would cost more than drawing the numbers.
    std::string id(36, '-');
    // at steps over each hyphen already in place, so digits fill positions 0-7, 9-12, 14-17, 19-22
    // and 24-35.
    std::size_t at = 0;
    const auto put = [&](unsigned value, int digits) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            id[at++] = kHex[(value >> shift) & 0xFu];
        }
    };
    put(a, 8);
    ++at;
    put(b >> 16, 4);
    ++at;
    // The low 12 bits of b go under a fixed 4, the version digit. The 0x8000 below sets the
    // variant's top two bits to binary 10.
    put((b & 0x0FFFu) | 0x4000u, 4);
    ++at;
    put(((c >> 16) & 0x3FFFu) | 0x8000u, 4);
    ++at;
    put(c & 0xFFFFu, 4);
    put(d, 8);
    return id;
}

}  // namespace kestrune::graph
