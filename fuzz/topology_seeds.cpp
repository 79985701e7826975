// Writes the starting corpus of topology_compile_fuzz: every topology the compiler and
// scheduler tests compile, one file each, into the folder given as the only argument.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "compile_fixtures.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: topology_seeds <folder>\n";
        return 2;
    }
    using namespace kestrune::graph::compile_fixtures;
    std::vector<ExampleTopology> topologies = compile_examples();
    for (ExampleTopology& t : scheduler_examples()) topologies.push_back(std::move(t));
    for (std::size_t i = 0; i < topologies.size(); ++i) {
        std::ofstream out(std::string(argv[1]) + "/topology-" + std::to_string(i) + ".json",
                          std::ios::binary);
        out << topologies[i].text;
        if (!out) return 1;
    }
    std::cout << "topology_seeds: wrote " << topologies.size() << " topologies\n";
    return 0;
}
