#pragma once
// The `shots` argument of TSLResult's expectation forms: an unsigned 64-bit count, loaded as the
// binding library loads such an integer, so that every call that reached a form before reaches
// it the same way. A number that is no such count (a negative or too large integer, a float,
// NaN, None) is not left to fail every overload with a list of their signatures: in the
// converting pass of overload matching the form takes it, and raises one message saying what a
// shot count must be before anything else is done.
//
// Only numbers and None are taken, and only in that pass: the forms of one name differ by an
// observable, a list `idx_s` or a noise model around the count, so a call whose other arguments
// fit a form with `shots` fits no other form, and the forms tried before it keep their chance.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace Arvane3 {

/// The one text of a refused shot count; a description of the value given may follow.
inline constexpr const char *kShotsRefusal = "shots must be a non-negative integer less than 2**64";

struct ShotsArgument {
    enum class Fault { none, not_an_integer, out_of_range };
    std::uint64_t count = 0;
    Fault fault = Fault::none;
    /// How the refused value reads (empty for an integer too long to print usefully).
    std::string given;

    /// The count; a refused value raises TypeError (not an integer) or ValueError (an integer
    /// out of range) with kShotsRefusal.
    std::uint64_t checked() const {
        if (fault == Fault::none) return count;
        const std::string message = given.empty() ? std::string(kShotsRefusal) : kShotsRefusal + (", not " + given);
        if (fault == Fault::not_an_integer) throw pybind11::type_error(message);
        throw pybind11::value_error(message);
    }
};

} // namespace Arvane3

namespace pybind11 {
namespace detail {

template <> struct type_caster<Arvane3::ShotsArgument> {
    PYBIND11_TYPE_CASTER(Arvane3::ShotsArgument, const_name("int"));

    bool load(handle src, bool convert) {
        using Fault = Arvane3::ShotsArgument::Fault;
        make_caster<std::uint64_t> count;
        if (count.load(src, convert)) {
            value = {cast_op<std::uint64_t>(count), Fault::none, {}};
            return true;
        }
        if (!convert || !src) return false;
        if (src.is_none() || PyFloat_Check(src.ptr())) {
            value = {0, Fault::not_an_integer, describe(src)};
            return true;
        }
        if (!PyIndex_Check(src.ptr())) return false;
        // An integer (or an integer of numpy) that the count did not take: out of range.
        PyObject *index = PyNumber_Index(src.ptr());
        if (!index) {
            PyErr_Clear();
            return false;
        }
        const auto integer = reinterpret_steal<int_>(index);
        // Up to 128 bits it prints in at most 40 digits; beyond, the message says no more.
        const bool short_enough = integer.attr("bit_length")().cast<std::uint64_t>() <= 128;
        value = {0, Fault::out_of_range, short_enough ? describe(integer) : std::string()};
        return true;
    }

private:
    static std::string describe(handle src) {
        PyObject *text = PyObject_Repr(src.ptr());
        if (!text) {
            PyErr_Clear();
            return {};
        }
        return reinterpret_steal<str>(text).cast<std::string>();
    }
};

} // namespace detail
} // namespace pybind11
