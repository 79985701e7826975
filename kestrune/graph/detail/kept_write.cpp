/*
 * Converts pending writes to and from the form the in-memory store keeps. kept packs writes,
 * command and sends into one array, in that order. recorded reads them back by position, so both
 * functions must agree on that order.
 */
#include <kestrune/graph/detail/kept_write.hpp>

#include <cstddef>
#include <utility>

#include <kestrune/core/detail/json_internals.hpp>

namespace kestrune::graph::detail {

namespace {

// A deep copy, in a document of its own, of the value a view shows.
json copy_of(const json& view) {
    return view;
}

}  // namespace

KeptWrite kept(const PendingWrite& write) {
    using kestrune::detail::json_internals;
    json parts = json::array();
    // The order here fixes the indices 0, 1 and 2 that recorded reads.
    for (const json* part : {&write.writes, &write.command, &write.sends}) {
        json_internals::append_element(parts, *part);
    }
    return KeptWrite{write.task_id,    write.task_ref, write.node,
                     std::move(parts), write.step,     write.timestamp_ms};
}

PendingWrite recorded(const KeptWrite& write) {
    // Expects the three-element array that kept built.
    const json& parts = write.parts;
    return PendingWrite{.task_id = write.task_id,
                        .task_ref = write.task_ref,
                        .node = write.node,
                        .writes = copy_of(parts[std::size_t{0}]),
                        .command = copy_of(parts[std::size_t{1}]),
                        .sends = copy_of(parts[std::size_t{2}]),
                        .step = write.step,
                        .timestamp_ms = write.timestamp_ms};
}

}  // namespace kestrune::graph::detail
