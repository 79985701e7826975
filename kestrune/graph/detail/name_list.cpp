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

std::string unknown_name_message(const RegistryWording& wording, const std::string& name,
                                 const std::vector<std::string>& available,
                                 std::string_view after_name) {
    std::string message = "Unknown ";
    message.append(wording.kind).append(": '").append(name).append("'").append(after_name);
    message.append(". Available: ").append(join_names(available));
    message.append(". Register a custom ").append(wording.noun).append(" before compile via ");
    message.append(wording.register_call).append(". See docs/troubleshooting.md \"Unknown ");
    message.append(wording.kind).append("\".");
    return message;
}

}  // namespace kestrune::graph
