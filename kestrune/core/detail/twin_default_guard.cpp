/*
 * Keeps a per-thread stack of the twin default bodies currently running. A guard's constructor
 * refuses to start a default while the opposite form's default runs for the same object and
 * operation, then pushes its entry; the destructor pops it, and running searches from the
 * innermost entry outward.
 */
#include <kestrune/core/detail/twin_default_guard.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune::detail {

namespace {

struct RunningDefault {
    const void* object;
    std::string_view owner;
    std::string_view sync_form;
    TwinForm form;
    void* context;
};

// The default bodies running on this thread, innermost last.
thread_local std::vector<RunningDefault> running_defaults;

// The operation is matched by owner and sync_form; async_form is not compared.
bool same_pair(const RunningDefault& entry, const void* object, const TwinOperation& operation) {
    return entry.object == object && entry.owner == operation.owner &&
           entry.sync_form == operation.sync_form;
}

}  // namespace

TwinDefaultGuard::TwinDefaultGuard(const void* object, const TwinOperation& operation,
                                   TwinForm form, void* context) {
    const TwinForm twin = form == TwinForm::sync ? TwinForm::async : TwinForm::sync;
    const bool twin_running = std::any_of(
        running_defaults.begin(), running_defaults.end(), [&](const RunningDefault& entry) {
            return entry.form == twin && same_pair(entry, object, operation);
        });
    if (twin_running) {
        throw std::logic_error(std::string(operation.owner) + ": override " +
                               std::string(operation.sync_form) + " or " +
                               std::string(operation.async_form));
    }
    // Pushed only after the check, so a throwing constructor leaves the stack as it was, and no
    // destructor runs to pop it.
    running_defaults.push_back({object, operation.owner, operation.sync_form, form, context});
}

void* TwinDefaultGuard::running(const void* object, const TwinOperation& operation, TwinForm form) {
    for (auto entry = running_defaults.rbegin(); entry != running_defaults.rend(); ++entry) {
        if (entry->form == form && same_pair(*entry, object, operation)) return entry->context;
    }
    return nullptr;
}

TwinDefaultGuard::~TwinDefaultGuard() {
    // The last entry is this guard's because guards nest strictly on their thread.
    running_defaults.pop_back();
}

}  // namespace kestrune::detail
