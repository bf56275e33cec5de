/*
 * Tests the error-reporting helpers. source_file_name and qualified_function_name build the "file
 * function" part of an error line, and ARVANE_ERROR_AND_THROW writes that line to standard error
 * before throwing. Checked accessors raise fixed standard messages. allocation_text and
 * described_allocation turn allocation failures into a description of what was being allocated and
 * how large it was. indefinite_article picks "a" or "an" for a number.
 */
#include "Core/Utilities/Error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

using namespace Arvane3;

namespace Arvane3 {
namespace probe {
// Each member passes __PRETTY_FUNCTION__ from a different kind of signature (a plain method, a
// template taking a map and a constructor), so the extracted name is checked against return types
// and parameter lists containing commas and angle brackets.
struct Widget {
    std::string run(int) { return qualified_function_name(__PRETTY_FUNCTION__); }
    template <class T> std::vector<T> make(const std::map<int, T> &) { return {}; }
    template <class T> std::string make_name(const std::map<int, T> &) { return qualified_function_name(__PRETTY_FUNCTION__); }
    bool operator()(int) const { return true; }
    std::string call_name() const { return qualified_function_name(__PRETTY_FUNCTION__); }
    Widget() : ctor_name(qualified_function_name(__PRETTY_FUNCTION__)) {}
    std::string ctor_name;
};
// This returns the raw signature text, whose "const char *" return type has to be skipped when the
// name is extracted.
const char *pointer_result() { return __PRETTY_FUNCTION__; }
} // namespace probe
} // namespace Arvane3

TEST(ErrorLine, SourceFileName) {
    struct Case { const char *path, *base; };
    for (auto c : {Case{"a/b/c.cpp", "c.cpp"}, Case{"C:\\x\\QGate.cpp", "QGate.cpp"}, Case{"plain", "plain"},
                   Case{"mixed\\dir/file.h", "file.h"}, Case{"dir/", ""}}) {
        // The base name is whatever follows the last '/' or '\\'. A path ending in a separator
        // gives an empty name, and a path without one is returned whole.
        EXPECT_EQ(source_file_name(c.path), c.base) << c.path;
    }
}

TEST(ErrorLine, QualifiedFunctionName) {
    probe::Widget w;
    EXPECT_EQ(w.run(1), "Arvane3::probe::Widget::run");
    EXPECT_EQ(w.ctor_name, "Arvane3::probe::Widget::Widget");
    EXPECT_EQ(w.make_name(std::map<int, double>{}), "Arvane3::probe::Widget::make_name");
    EXPECT_EQ(qualified_function_name(probe::pointer_result()), "Arvane3::probe::pointer_result");
    // The parentheses of operator() stay part of the name, while the parameter list and a nested
    // template return type such as "std::vector<std::pair<int, int> >" are removed.
    EXPECT_EQ(qualified_function_name("bool ns::A::operator()(int) const"), "ns::A::operator()");
    EXPECT_EQ(qualified_function_name("std::vector<std::pair<int, int> > ns::f(std::map<int, int>)"), "ns::f");
}

TEST(ErrorLine, ThrowWritesLineThenThrows) {
    testing::internal::CaptureStderr();
    try {
        ARVANE_ERROR_AND_THROW(std::invalid_argument, "bad thing.");
        FAIL();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "bad thing.");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The line begins with this file's base name, including its extension, and ends with the test
    // body's qualified name and the message, in the same form the exception carries.
    EXPECT_EQ(err.rfind("ErrorTest.cpp ", 0), 0u) << err;
    EXPECT_NE(err.find(" ErrorLine_ThrowWritesLineThenThrows_Test::TestBody bad thing.\n"), std::string::npos) << err;
}

TEST(StandardMessages, ExactTexts) {
    std::map<int, int> table{{1, 2}};
    EXPECT_EQ(table_at(table, 1), 2);
    try {
        table_at(table, 3);
        FAIL();
    } catch (const std::out_of_range &e) {
        // Checked lookups throw the standard exception types with fixed texts, so the messages
        // read the same whatever the standard library's own wording is.
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    std::vector<int> v{1};
    try {
        vector_at(v, 1);
        FAIL();
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    std::variant<int, double> var = 1.5;
    EXPECT_EQ(variant_get<double>(var), 1.5);
    try {
        variant_get<int>(var);
        FAIL();
    } catch (const std::bad_variant_access &e) {
        EXPECT_STREQ(e.what(), "bad variant access");
    }
}

// An allocation failure says what could not be allocated and how large it is; the total is exact
// beyond 64 bits (2^63 items of 16 bytes = 2^67 bytes).
TEST(AllocationFailure, SaysWhatAndHowLarge) {
    EXPECT_EQ(allocation_text("X : cannot allocate the rows", 3, "rows", 8),
              "X : cannot allocate the rows: 3 rows of 8 bytes = 24 bytes");
    EXPECT_EQ(allocation_text("X : cannot allocate the rows", std::uint64_t(1) << 63, "rows", 16),
              "X : cannot allocate the rows: 9223372036854775808 rows of 16 bytes = 147573952589676412928 bytes");
    EXPECT_EQ(allocation_text("X : cannot allocate nothing", 0, "rows", 8),
              "X : cannot allocate nothing: 0 rows of 8 bytes = 0 bytes");

    const auto describe = [] { return std::string("described"); };
    const auto message = [&](auto &&allocate) -> std::string {
        try {
            described_allocation(allocate, describe);
        } catch (const std::bad_alloc &e) {  // still an allocation failure (Python: MemoryError)
            return e.what();
        } catch (const std::exception &e) {
            return std::string("other: ") + e.what();
        }
        return "none";
    };
    EXPECT_EQ(message([] { throw std::bad_alloc(); }), "described");
    // reserve past max_size is reported by the standard library as std::length_error, yet it comes
    // out described in the same way as a plain bad_alloc.
    EXPECT_EQ(message([] { std::vector<double>().reserve(std::vector<double>().max_size() + 1); }), "described");
    // A failure that already says what it is, and every other error, pass unchanged.
    EXPECT_EQ(message([] { throw AllocationFailure("the state"); }), "the state");
    EXPECT_EQ(message([] { throw std::runtime_error("refused"); }), "other: refused");
    // When allocate succeeds, its return value passes straight through.
    EXPECT_EQ(described_allocation([] { return 7; }, describe), 7);
}

// The article before a number goes by the first sound of its English reading.
TEST(StandardMessages, IndefiniteArticleOfANumber) {
    // "an" goes with readings that begin with eight, eleven or eighteen: 11000 is eleven thousand,
    // but 111000 is one hundred eleven thousand and takes "a". 1800 is read as one thousand eight
    // hundred, so it takes "a", while 80 (eighty) takes "an".
    const std::vector<std::pair<std::uint64_t, const char *>> cases{
        {0, "a"},            {1, "a"},           {2, "a"},          {7, "a"},          {8, "an"},
        {10, "a"},           {11, "an"},         {12, "a"},         {17, "a"},         {18, "an"},
        {19, "a"},           {79, "a"},          {80, "an"},        {88, "an"},        {89, "an"},
        {90, "a"},           {100, "a"},         {110, "a"},        {118, "a"},        {180, "a"},
        {799, "a"},          {800, "an"},        {899, "an"},       {900, "a"},        {1000, "a"},
        {1100, "a"},         {1800, "a"},        {8000, "an"},      {8999, "an"},      {11000, "an"},
        {11999, "an"},       {12000, "a"},       {18000, "an"},     {81000, "an"},     {111000, "a"},
        {800000, "an"},      {811000, "an"},     {1000000, "a"},    {8000000, "an"},   {11000000, "an"},
        {18000000, "an"},    {80000000, "an"},   {880000000, "an"}, {990000000, "a"},  {11000000000, "an"},
        {18446744073709551615ull, "an"},  // eighteen quintillion ...
        {9223372036854775808ull, "a"},    // nine quintillion ...
    };
    for (const auto &[number, article] : cases) EXPECT_STREQ(indefinite_article(number), article) << number;
    // The powers of two, read by hand: 8, 8192, 8388608, 8589934592, 8796093022208 and
    // 18014398509481984 (eighteen quadrillion ...) take "an".
    for (unsigned n = 0; n < 64; ++n) {
        // Every exponent up to 63 other than these six is expected to give "a".
        const bool an = n == 3 || n == 13 || n == 23 || n == 33 || n == 43 || n == 54;
        EXPECT_STREQ(indefinite_article(std::uint64_t{1} << n), an ? "an" : "a") << "2^" << n;
    }
}
