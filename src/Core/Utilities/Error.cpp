#include "Core/Utilities/Error.h"

#include "Core/Utilities/ForkSafe.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

namespace Arvane3 {

std::string source_file_name(const std::string &path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) pos = path.rfind('\\');
    if (pos == std::string::npos) return path;
    return path.substr(pos + 1);
}

std::string qualified_function_name(const char *pretty_function) {
    const std::string s(pretty_function ? pretty_function : "");
    // Find the '(' that opens the argument list: the first one outside template brackets that
    // is not part of "operator()".
    int angle = 0;
    std::size_t open = std::string::npos;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '<') {
            if (i >= 8 && s.compare(i - 8, 8, "operator") == 0) continue;
            ++angle;
        } else if (c == '>') {
            if (i >= 8 && s.compare(i - 8, 8, "operator") == 0) continue;
            if (i >= 1 && s[i - 1] == '-') continue;
            if (angle > 0) --angle;
        } else if (c == '(' && angle == 0) {
            if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && i + 1 < s.size() && s[i + 1] == ')') {
                ++i;
                continue;
            }
            open = i;
            break;
        }
    }
    if (open == std::string::npos) return s;
    // The name starts after the last blank outside template brackets before the '('.
    std::size_t start = 0;
    angle = 0;
    for (std::size_t i = open; i-- > 0;) {
        const char c = s[i];
        if (c == '>') ++angle;
        else if (c == '<') --angle;
        else if (c == ' ' && angle == 0) {
            start = i + 1;
            break;
        }
    }
    std::string name = s.substr(start, open - start);
    // Pointer or reference return types glue their symbol to the name ("T* ns::f").
    while (!name.empty() && (name[0] == '*' || name[0] == '&')) name.erase(0, 1);
    return name;
}

namespace {

/// Keeps the lines of threads writing at once apart. It guards nothing but the output, which a
/// fork need not wait for (a write may block on a full pipe): a child gets it anew.
ForkSafeMutex &output_mutex() {
    static ForkSafeMutex &m = *new ForkSafeMutex(ForkSafeMutex::AtFork::renew);
    return m;
}

// Made while the library is loaded (ForkSafe.h).
[[maybe_unused]] const bool output_mutex_built = (output_mutex(), true);

} // namespace

void write_error_line(const char *file, int line, const char *pretty_function, const std::string &message) {
    const std::string text = source_file_name(file ? file : "") + " " + std::to_string(line) + " " +
                             qualified_function_name(pretty_function) + " " + message + "\n";
    const std::lock_guard<ForkSafeMutex> lock(output_mutex());
    std::cerr << text;
    std::cerr.flush();
}

std::string decimal_text(unsigned __int128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), char('0' + int(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

const char *indefinite_article(std::uint64_t number) {
    // The reading starts with the leading group of three digits.
    while (number >= 1000) number /= 1000;
    const std::uint64_t lead = number >= 100 ? number / 100 : number;  // "<digit> hundred ..."
    const bool vowel = lead == 8 || lead == 11 || lead == 18 || (lead >= 80 && lead <= 89);
    return vowel ? "an" : "a";
}

std::string allocation_text(const std::string &subject, std::uint64_t count, const std::string &items,
                            std::uint64_t item_bytes) {
    return subject + ": " + std::to_string(count) + " " + items + " of " + std::to_string(item_bytes) +
           " bytes = " + decimal_text(static_cast<unsigned __int128>(count) * item_bytes) + " bytes";
}

void throw_invalid_map_key() { throw std::out_of_range("invalid map<K, T> key"); }

void throw_invalid_vector_subscript() { throw std::out_of_range("invalid vector subscript"); }

void throw_bad_variant_access() { throw BadVariantAccess(); }

} // namespace Arvane3
