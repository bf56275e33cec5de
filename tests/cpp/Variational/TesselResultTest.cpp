/*
 * Exercises the gradient result types. ResGradients holds flat values plus a dims header:
 * multi-index lookups are checked against the header and converted row-major, while flat lookups
 * are checked only against the stored values. ResGradientsAndExpectation adds an expectation value
 * to the same lookups and text. ResN collects results of one type, returns their data and reports
 * out-of-range indices with its type name.
 */
#include "Core/Variational/TesselResult.h"
#include "VariationalTestUtil.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace Arvane3;
using namespace variational_test;
using namespace Arvane3::TesselResult;
using Idx = std::vector<std::uint64_t>;

namespace {

// Builds a result through set, storing the values and their dims header in one call.
ResGradients make(std::vector<double> values, Idx dims) {
    ResGradients r;
    r.set(values, dims);
    return r;
}

} // namespace

TEST(ResGradients, LookupsOverAMatrixHeader) {
    const ResGradients r = make({1, 2, 3, 4, 5, 6}, {2, 3});
    // Row-major in dims [2, 3]: [1, 2] is flat 1*3+2 = 5, the sixth value 6; [1, 0] is flat 3,
    // value 4.
    EXPECT_EQ(r.at(Idx{1, 2}), 6.0);
    EXPECT_EQ(r.at(Idx{1, 0}), 4.0);
    // Each index is checked against its own dimension, so [2, 0] fails on the first axis and [0,
    // 3] fails even though 0*3+3 = 3 is a valid flat position.
    EXPECT_THROW(r.at(Idx{2, 0}), IndexOutOfBoundsException);
    EXPECT_THROW(r.at(Idx{0, 3}), IndexOutOfBoundsException);  // not an alias of [1, 0]
    // A wrong index count throws std::out_of_range, and the message says "index" for one and
    // "indices" otherwise.
    EXPECT_EQ(message_of<std::out_of_range>([&] { r.at(Idx{1}); }),
              "invalid vector subscript: the multi-index [1] has 1 index, and this result takes 2 (one per "
              "dimension of [2, 3])");
    EXPECT_EQ(message_of<std::out_of_range>([&] { r.at(Idx{0, 0, 0}); }),
              "invalid vector subscript: the multi-index [0, 0, 0] has 3 indices, and this result takes 2 (one per "
              "dimension of [2, 3])");
    // A single flat index skips the header and reads the values directly; 5 is the last of six.
    EXPECT_EQ(r.at(std::uint64_t{5}), 6.0);
    // A flat lookup past the values gives only the short message, with no multi-index detail.
    EXPECT_EQ(message_of<std::out_of_range>([&] { r.at(std::uint64_t{6}); }), "invalid vector subscript");
    EXPECT_EQ(r.size(), 6u);
    EXPECT_EQ(r.gradients(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    // Text without the type tag lists each value under its row-major multi-index, with no spaces
    // inside the brackets.
    EXPECT_EQ(r.to_string(false),
              "{Parameter.at([0,0]):1,Parameter.at([0,1]):2,Parameter.at([0,2]):3,"
              "Parameter.at([1,0]):4,Parameter.at([1,1]):5,Parameter.at([1,2]):6}");
}

// Both gradient results say how many indices their lookups take when given another number.
TEST(ResGradients, WrongNumberOfIndicesSaysBothCounts) {
    ResGradientsAndExpectation both;
    both.set({1, 2, 3, 4}, {4});
    both.set_expectation(0.5);
    const ResGradients plain = make({1, 2, 3, 4}, {4});
    const std::pair<Idx, std::string> cases[] = {
        {{0, 0}, "the multi-index [0, 0] has 2 indices"},
        {{}, "the multi-index [] has 0 indices"},
    };
    for (const auto &[idx, given] : cases) {
        const std::string want =
            "invalid vector subscript: " + given + ", and this result takes 1 (one per dimension of [4])";
        EXPECT_EQ(message_of<std::out_of_range>([&] { plain.at(idx); }), want);
        EXPECT_EQ(message_of<std::out_of_range>([&] { both.at(idx); }), want);
    }
    // A correct single index still reads through the same header after the refusals.
    EXPECT_EQ(both.at(Idx{3}), 4.0);
}

TEST(ResGradients, HeaderSmallerThanTheValues) {
    // The header {1} names one entry while three values are stored.
    const ResGradients r = make({0.5, -0.125, 1e-7}, {1});
    EXPECT_EQ(r.at(Idx{0}), 0.5);
    // The multi-index [1] exceeds the header's single dimension even though a second value exists.
    EXPECT_THROW(r.at(Idx{1}), IndexOutOfBoundsException);
    // The flat lookup reaches the third value, because it checks only against the values.
    EXPECT_EQ(r.at(std::uint64_t{2}), 1e-7);
    // Text lists every stored value, numbering past the header with [1] and [2]; passing true
    // wraps it in the gradient(double) tag.
    EXPECT_EQ(r.to_string(true),
              "{gradient(double):{Parameter.at([0]):0.5,Parameter.at([1]):-0.125,Parameter.at([2]):1e-07}}");

    // A header without dimensions names every entry with an empty index list.
    ResGradients bare;
    // Values are assigned directly, so the header keeps no dims.
    bare.values = {1.0, 2.0};
    EXPECT_EQ(bare.to_string(false), "{Parameter.at([]):1,Parameter.at([]):2}");
    // The header's total (0) refuses every multi-index except the empty one.
    EXPECT_EQ(bare.at(Idx{}), 1.0);

    // A default result holds no values, so only the tag and empty braces are printed.
    const ResGradients empty;
    EXPECT_EQ(empty.to_string(true), "{gradient(double):{}}");
    EXPECT_EQ(empty.to_string(false), "{}");
}

TEST(ResGradientsAndExpectation, TextAndData) {
    ResGradientsAndExpectation r;
    r.set({0.5, -0.25}, {2});
    r.set_expectation(-0.75);
    EXPECT_EQ(r.expectation_val(), -0.75);
    // data() pairs the expectation first, then the gradients.
    EXPECT_EQ(r.data(), (std::pair<double, std::vector<double>>{-0.75, {0.5, -0.25}}));
    EXPECT_EQ(r.to_string(true),
              "(gradient and expectation){\"expectation\":-0.75,\"gradients\":{Parameter.at([0]):0.5,"
              "Parameter.at([1]):-0.25}}");
    EXPECT_EQ(r.to_string(false), "{\"expectation\":-0.75,\"gradients\":{Parameter.at([0]):0.5,Parameter.at([1]):-0.25}}");
    EXPECT_EQ(r.at(Idx{1}), -0.25);
}

TEST(ResN, TextsLookupsAndData) {
    ResN<ResGradients> n;
    // An empty ResN still names its element type's tag in parentheses before an empty list.
    EXPECT_EQ(n.to_string(), "(gradient(double)):[]");
    n.append(make({0.5}, {1}));
    n.append(make({0.25}, {1}));
    EXPECT_EQ(n.size(), 2u);
    EXPECT_EQ(n.to_string(), "(gradient(double)):[{Parameter.at([0]):0.5},{Parameter.at([0]):0.25}]");
    EXPECT_EQ(n.at(1).gradients(), (std::vector<double>{0.25}));
    // data() gathers each held result's gradient vector in append order.
    EXPECT_EQ(n.data(), (std::vector<std::vector<double>>{{0.5}, {0.25}}));
    // An index at or past the count throws runtime_error naming the ResN instantiation, with a
    // trailing newline.
    EXPECT_EQ(message_of<std::runtime_error>([&] { n.at(2); }), "ResN<ResGradients>::at : idx out of range: the index 2 is not below the 2 results held\n");

    ResN<ResGradientsAndExpectation> m;
    EXPECT_EQ(m.to_string(), "((gradient and expectation)):[]");
    ResGradientsAndExpectation e;
    e.set({1.0}, {1});
    e.set_expectation(2.0);
    m.append(e);
    EXPECT_EQ(m.to_string(), "((gradient and expectation)):[{\"expectation\":2,\"gradients\":{Parameter.at([0]):1}}]");
    EXPECT_EQ(m.data().at(0), (std::pair<double, std::vector<double>>{2.0, {1.0}}));
    // With one result held, the message says "result" rather than "results".
    EXPECT_EQ(message_of<std::runtime_error>([&] { m.at(1); }),
              "ResN<ResGradientsAndExpectation>::at : idx out of range: the index 1 is not below the 1 result held\n");
}
