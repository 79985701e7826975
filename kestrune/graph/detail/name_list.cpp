#include <kestrune/graph/detail/name_list.hpp>

namespace kestrune::graph {

std::string join_names(const std::vector<std::string>& names) {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += names[i];
    }
    return joined;
}

}  // namespace kestrune::graph
