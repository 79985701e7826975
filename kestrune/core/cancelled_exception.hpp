#pragma once

#include <stdexcept>
#include <string>

#include <kestrune/core/export.hpp>

namespace kestrune::graph {

// Reports that a run was cancelled through its CancelToken. The message is
// "kestrune: run cancelled — " followed by the place that noticed it.
class KESTRUNE_API CancelledException : public std::runtime_error {
  public:
    explicit CancelledException(const std::string& place)
        : std::runtime_error("kestrune: run cancelled \xE2\x80\x94 " + place) {}
};

}  // namespace kestrune::graph
