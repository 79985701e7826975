#pragma once

// A checkpoint as the in-memory store keeps it: its record, and its channel_values as shares of
// stored values; made from what a save is given (split) and turned back into a checkpoint
// (join).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <kestrune/core/detail/stored_value.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/graph/checkpoint.hpp>
#include <kestrune/graph/checkpoint_changes.hpp>

namespace kestrune::graph::detail {

using kestrune::detail::StoredValue;
using ValuePtr = StoredValue::Ptr;

// The stored values of a thread's channels, one per (channel, version): checkpoints whose
// channel kept its version share it.
using ValueKey = std::tuple<std::string, std::uint64_t>;  // channel, version
using KeptValues = std::map<ValueKey, ValuePtr, std::less<>>;

// How a "channels" entry of a stored checkpoint holds its value.
enum class Held : std::uint8_t {
    kept,         // versioned: the value is the one kept under its key
    apart,        // versioned: a value other than the one its key keeps (versions restart with
                  // every fresh run of a thread), kept with the checkpoint
    looked_up,    // versioned, saved without a value: loads with the value its key keeps then
    unversioned,  // no "version": the entry as saved
};

struct Entry {
    ValuePtr value;  // null for looked_up
    std::uint64_t version;
    Held held;
};

// A checkpoint as the store keeps it, immutable once saved and shared by its thread's list and
// the id index.
struct StoredCheckpoint {
    Checkpoint record;  // every member but channel_values, which stays null
    // channel_values without a "channels" object, kept whole (null when null).
    bool whole = false;
    ValuePtr whole_value;
    // Otherwise: "global_version", an unsigned number or any other value, when present.
    std::optional<std::uint64_t> global_version;
    ValuePtr other_global_version;
    // The entries of "channels" in order, and their names (shared between checkpoints that list
    // the same channels).
    std::shared_ptr<const std::vector<std::string>> names;
    std::vector<Entry> entries;
    // Set, for every checkpoint of the thread at once, when the thread is deleted: the
    // checkpoint then loads as missing until its id has left the index.
    std::shared_ptr<const std::atomic<bool>> removed;
};
using Stored = std::shared_ptr<const StoredCheckpoint>;

// A value of a checkpoint being saved, to be matched with the one its key keeps.
struct Incoming {
    std::size_t position;  // among the entries
    ValueKey key;
    json value;      // a view of the value in what the save was given
    ValuePtr given;  // made for the value, or the parent's
    enum class From : std::uint8_t {
        written,    // a copy of the value, compared with the one its key keeps, if any
        lent,       // the parent's, as a plain save takes it: written after all when its key
                    // keeps another
        unchanged,  // the parent's, the run's value unchanged since: kept apart if its key
                    // keeps another
        appended,   // the parent's followed by the appended elements: kept apart likewise
    } from;
};

// The stored form of a checkpoint that a plain save is given, and its values still to be
// matched with the kept ones. A channel that it holds at the version at which its parent (a
// checkpoint of its thread, listing the same channels in the same order) holds one kept under
// its key takes the parent's value, which is neither written nor compared. Throws
// json::type_error when a "version" is no number.
std::shared_ptr<StoredCheckpoint> split_whole(const Checkpoint& checkpoint,
                                              const StoredCheckpoint* parent,
                                              std::vector<Incoming>& incoming);

// The stored form of the checkpoint that a run's save describes, and its values still to be
// matched with the kept ones. A channel unchanged since the parent takes the parent's value,
// and one appended to since takes it followed by the elements appended: only what changed is
// copied. The parent may be of another thread.
std::shared_ptr<StoredCheckpoint> split_changes(const CheckpointChanges& changes,
                                                const StoredCheckpoint* parent,
                                                std::vector<Incoming>& incoming);

// Keeps each incoming value under its key unless the key keeps one already: a value, once kept
// for a key, is never replaced. Settles how each entry of the record holds its value.
void keep_values(KeptValues& kept, StoredCheckpoint& record, std::vector<Incoming>& incoming);

// Whether the record has entries saved without a value, which load with the value kept then.
bool looks_up(const StoredCheckpoint& record);
// The values that the record's looked-up entries find (null where none), in entry order.
std::vector<ValuePtr> look_up(const KeptValues& kept, const StoredCheckpoint& record);

// The checkpoint with every channel value put back. Each value is made in a document of its own
// and linked into the values as it is, not copied in: GraphState::restore of the values (as an
// rvalue) takes those documents back, so a load and restore copies no value.
Checkpoint join(const StoredCheckpoint& record, const std::vector<ValuePtr>& looked_up);

}  // namespace kestrune::graph::detail
