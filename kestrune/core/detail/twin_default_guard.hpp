#pragma once

#include <string_view>

namespace kestrune::detail {

// An operation offered in a synchronous and an awaitable form whose default bodies call each
// other, so that a subclass overrides either one.
struct TwinOperation {
    std::string_view owner;  // the class that declares the pair, e.g. "Provider"
    std::string_view sync_form;
    std::string_view async_form;
};

enum class TwinForm { sync, async };

// Held for the length of one default body of a twin pair. A default body entered on a thread
// where the other default of the same pair is already running for the same object has been
// called by it: the object overrides neither form, and the two defaults would recurse until
// the stack overflows. The guard then throws std::logic_error naming the pair,
// "<owner>: override <sync_form> or <async_form>".
//
// The same list answers whether an object overrides a form: a default that calls the other form
// with a context, and finds that form's default reached with it (running() gives it back), knows
// that the object does not override that form.
//
// Both defaults run their twin without suspending in between, so guards nest strictly on
// their thread. Each thread keeps its own list of running defaults; no lock is taken.
class TwinDefaultGuard {
  public:
    TwinDefaultGuard(const void* object, const TwinOperation& operation, TwinForm form,
                     void* context = nullptr);
    ~TwinDefaultGuard();

    // The context of the innermost default of the operation in that form running for object on
    // this thread; nullptr when none runs.
    static void* running(const void* object, const TwinOperation& operation, TwinForm form);

    // Marks one stack frame of one thread: neither copied nor moved.
    TwinDefaultGuard(const TwinDefaultGuard&) = delete;
    TwinDefaultGuard& operator=(const TwinDefaultGuard&) = delete;
};

}  // namespace kestrune::detail
