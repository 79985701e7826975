/*
 * Builds the bounded texts that registries use to report an unknown name. Each echoed name is cut
 * to a byte limit and the list of names to a count limit. unknown_name_message then assembles the
 * full sentence in the registry's wording.
 */
#include <kestrune/graph/detail/name_list.hpp>

#include <kestrune/graph/detail/utf8_cut.hpp>

namespace kestrune::graph::detail {

std::string echoed_name(std::string_view name) {
    if (name.size() <= kMaxEchoedNameBytes) return std::string(name);
    // E.g. a 250-byte ASCII name keeps 200 bytes and ends in "...[50 more bytes]". A multibyte
    // character straddling byte 200 is dropped whole.
    const std::size_t kept = utf8_cut_length(name, kMaxEchoedNameBytes);
    std::string echoed(name.substr(0, kept));
    echoed.append("...[").append(std::to_string(name.size() - kept)).append(" more bytes]");
    return echoed;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string joined;
    const std::size_t listed = std::min(names.size(), kMaxListedNames);
    for (std::size_t i = 0; i < listed; ++i) {
        if (i > 0) joined += ", ";
        joined += echoed_name(names[i]);
    }
    if (listed < names.size()) {
        // E.g. 53 names list the first 50, then ", and 3 more".
        joined.append(", and ").append(std::to_string(names.size() - listed)).append(" more");
    }
    return joined;
}

std::string unknown_name_message(const RegistryWording& wording, const std::string& name,
                                 const std::vector<std::string>& available,
                                 std::string_view after_name) {
    std::string message = "Unknown ";
    message.append(wording.kind).append(": '").append(echoed_name(name)).append("'");
    message.append(after_name);
    message.append(". Available: ").append(join_names(available));
    message.append(". Register a custom ").append(wording.noun).append(" before compile via ");
    message.append(wording.register_call).append(". See docs/troubleshooting.md \"Unknown ");
    message.append(wording.kind).append("\".");
    return message;
}

}  // namespace kestrune::graph::detail
