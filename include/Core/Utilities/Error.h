#pragma once
// Error reporting shared by the whole core.
//
// Much of the core writes one line to standard error before it throws:
//     <source base name> <line> <qualified function name> <message>
// ARVANE_ERROR_AND_THROW writes that line and throws; ARVANE_ERROR_LINE only writes it.
// The line is read by users and tools, so where it has a fixed base name and line number the
// _AT forms print those instead of the source's own __FILE__ and __LINE__.
//
// A few failures must carry the exact wording of a standard-library message (a missing table
// key, a vector index out of range, the wrong alternative of a variant). The standard library
// here words them differently, so they are thrown through the helpers below.
#include <cstdint>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace Arvane3 {

/// Text after the last '/', else after the last '\', else the whole path.
std::string source_file_name(const std::string &path);

/// "ns::Class::method" from a compiler's pretty function signature (return type, argument list
/// and template notes removed).
std::string qualified_function_name(const char *pretty_function);

/// Writes "<base name> <line> <qualified function> <message>" and a line break to standard error.
void write_error_line(const char *file, int line, const char *pretty_function, const std::string &message);

[[noreturn]] void throw_invalid_map_key();           // std::out_of_range "invalid map<K, T> key"
[[noreturn]] void throw_invalid_vector_subscript();  // std::out_of_range "invalid vector subscript"
[[noreturn]] void throw_bad_variant_access();        // std::bad_variant_access "bad variant access"

/// The variant-access failure with the message this system reports.
class BadVariantAccess : public std::bad_variant_access {
public:
    const char *what() const noexcept override { return "bad variant access"; }
};

/// An allocation that failed, with a text that says what could not be allocated and how large
/// it is (allocation_text), as the state of too many qubits reports it. Python shows it as
/// MemoryError with that text.
class AllocationFailure : public std::bad_alloc {
public:
    explicit AllocationFailure(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

/// The decimal digits of a 128-bit count (byte totals and exponents beyond 64 bits).
std::string decimal_text(unsigned __int128 value);

/// "an" for a number whose English reading begins with a vowel sound (eight, eleven, eighteen,
/// eighty, eight hundred, and each of them followed by thousand, million, ...: 8, 11, 18, 80 to
/// 89, 800 to 899, 8192, 11000, 18000000), else "a", the number read in groups of three digits.
const char *indefinite_article(std::uint64_t number);

/// "<subject>: <count> <items> of <item_bytes> bytes = <count × item_bytes> bytes", the subject
/// being "<who> : cannot allocate <what>". The product is taken in 128 bits, so it never wraps.
std::string allocation_text(const std::string &subject, std::uint64_t count, const std::string &items,
                            std::uint64_t item_bytes);

/// Returns allocate()'s result; a std::bad_alloc it throws, or the std::length_error of a vector
/// asked for more elements than it can ever hold, becomes an AllocationFailure with the text
/// describe() gives. A failure that already says what it is passes unchanged.
template <class Allocate, class Describe>
decltype(auto) described_allocation(Allocate &&allocate, Describe &&describe) {
    try {
        return allocate();
    } catch (const AllocationFailure &) {
        throw;
    } catch (const std::bad_alloc &) {
        throw AllocationFailure(describe());
    } catch (const std::length_error &) {
        throw AllocationFailure(describe());
    }
}

/// map.at(key) with the table-lookup message of this system.
template <class Map, class Key>
auto table_at(Map &map, const Key &key) -> decltype((map.find(key)->second)) {
    auto it = map.find(key);
    if (it == map.end()) throw_invalid_map_key();
    return it->second;
}

/// vector.at(index) with the vector-subscript message of this system.
template <class Vector>
auto vector_at(Vector &vec, std::size_t index) -> decltype(vec[index]) {
    if (index >= vec.size()) throw_invalid_vector_subscript();
    return vec[index];
}

/// std::get with the variant-access message of this system.
template <class T, class Variant>
auto variant_get(Variant &&var) -> decltype(std::get<T>(std::forward<Variant>(var))) {
    if (!std::holds_alternative<T>(var)) throw_bad_variant_access();
    return std::get<T>(std::forward<Variant>(var));
}

} // namespace Arvane3

#define ARVANE_ERROR_LINE(message) \
    ::Arvane3::write_error_line(__FILE__, __LINE__, __PRETTY_FUNCTION__, (message))

#define ARVANE_ERROR_AND_THROW(ExceptionType, message)                                   \
    do {                                                                                 \
        const std::string arvane_error_message_(message);                               \
        ::Arvane3::write_error_line(__FILE__, __LINE__, __PRETTY_FUNCTION__,             \
                                    arvane_error_message_);                              \
        throw ExceptionType(arvane_error_message_);                                      \
    } while (0)

/// The error line with a fixed base name and line number, then the throw.
#define ARVANE_ERROR_AND_THROW_AT(base_name, line, ExceptionType, message)              \
    do {                                                                                 \
        const std::string arvane_error_message_(message);                               \
        ::Arvane3::write_error_line((base_name), (line), __PRETTY_FUNCTION__,            \
                                    arvane_error_message_);                              \
        throw ExceptionType(arvane_error_message_);                                      \
    } while (0)

/// The error line with a fixed base name and line number, without a throw.
#define ARVANE_ERROR_LINE_AT(base_name, line, message) \
    ::Arvane3::write_error_line((base_name), (line), __PRETTY_FUNCTION__, (message))
