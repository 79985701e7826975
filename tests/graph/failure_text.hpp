#pragma once

// What the graph tests compare a failure by: its class and its text.

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include <kestrune/core/json.hpp>

namespace kestrune::graph::failure_text {

// The text of the std::runtime_error that `action` throws, or "(nothing thrown)".
inline std::string thrown_message(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// The class of the failure, most derived first, and its text.
inline std::string failure_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const json::type_error& e) {
        return std::string("json::type_error: ") + e.what();
    } catch (const json::out_of_range& e) {
        return std::string("json::out_of_range: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("std::invalid_argument: ") + e.what();
    } catch (const std::logic_error& e) {
        return std::string("std::logic_error: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("std::runtime_error: ") + e.what();
    } catch (...) {
        return "something else";
    }
}

}  // namespace kestrune::graph::failure_text
