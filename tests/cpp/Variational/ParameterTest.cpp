/*
 * Checks the flat indexing that Parameter builds on, then Parameter itself. NdArrayBase turns
 * row-major multi-indices into flat offsets and back, and refuses wrong lengths, out-of-range
 * indices and unrepresentable shapes. Its set_dims either succeeds or leaves the shape as it was.
 * NdArray keeps its values across reshapes. Parameter adds labels for dimensions and elements,
 * reads values from a caller's buffer that it binds without owning, and accumulates gradients and
 * an expectation that are reset by each bind; under ScopedParameterBinding it keeps its own copy
 * of that buffer once the scope ends.
 */
#include "Core/Variational/Parameter.h"
#include "VariationalTestUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Arvane3;
using namespace variational_test;
using Dims = std::vector<std::uint64_t>;

TEST(NdArrayBase, ShapeStridesOffsetsAndUnravel) {
    NdArrayBase a;
    EXPECT_TRUE(a.dims.empty());
    EXPECT_EQ(a.total, 0u);
    a.set_dims({2, 3});
    // Strides are row-major: each one is the product of the later sizes, so for [2, 3] they are 3
    // and 1, and total is their product.
    EXPECT_EQ(a.strides, (Dims{3, 1}));
    EXPECT_EQ(a.total, 6u);

    // The offset is the dot product of index and strides: 1*3 + 2*1 = 5.
    EXPECT_EQ(a.offset_of({1, 2}), 5u);
    EXPECT_EQ(a.offset_of({1, 0}), 3u);
    EXPECT_STREQ(IndexOutOfBoundsException().what(), "Unknown exception");

    // unravel_index inverts offset_of: 5 divided by stride 3 gives 1, and the remainder 2 gives 2.
    EXPECT_EQ(a.unravel_index(5), (Dims{1, 2}));
    EXPECT_EQ(a.unravel_index(3), (Dims{1, 0}));
    // Offsets at or past total give an empty list instead of throwing.
    EXPECT_TRUE(a.unravel_index(6).empty());
    EXPECT_TRUE(a.unravel_index(1000).empty());
    for (std::uint64_t p = 0; p < 6; ++p) EXPECT_EQ(a.offset_of(a.unravel_index(p)), p);
}

// Every index is checked against its own dimension and the list against the rank, so no
// multi-index reaches an element other than the one it names.
TEST(NdArrayBase, MultiIndexChecksRankAndEachDimension) {
    NdArrayBase a;
    a.set_dims({2, 3});
    enum Outcome { Ok, OutOfBounds, BadLength };
    struct Case { Dims idx; Outcome outcome; std::uint64_t offset; };
    // {0, 3} would flatten to 3, which lies inside the array as element [1, 0], but it is refused
    // because 3 is not below the size of dimension 1.
    const Case cases[] = {
        {{0, 0}, Ok, 0},        {{1, 2}, Ok, 5},          {{0, 2}, Ok, 2},
        {{0, 3}, OutOfBounds, 0}, {{0, 4}, OutOfBounds, 0}, {{1, 3}, OutOfBounds, 0},
        {{2, 0}, OutOfBounds, 0}, {{1}, BadLength, 0},      {{2}, BadLength, 0},
        {{}, BadLength, 0},     {{0, 0, 0}, BadLength, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.idx));
        if (c.outcome == Ok) { EXPECT_EQ(a.offset_of(c.idx), c.offset); }
        if (c.outcome == OutOfBounds) { EXPECT_THROW(a.offset_of(c.idx), IndexOutOfBoundsException); }
        // A list of the wrong length throws std::out_of_range with the standard vector message,
        // not IndexOutOfBoundsException.
        if (c.outcome == BadLength) {
            EXPECT_EQ(message_of<std::out_of_range>([&] { a.offset_of(c.idx); }), "invalid vector subscript");
        }
    }

    // The empty list names the only element of a one-element array, and gives 0 without dims.
    NdArrayBase one;
    one.set_dims({1});
    EXPECT_EQ(one.offset_of({}), 0u);
    EXPECT_EQ(one.offset_of({0}), 0u);
    EXPECT_THROW(one.offset_of({1}), IndexOutOfBoundsException);
    // Without dims, only the empty list is accepted; any single index has the wrong length.
    EXPECT_EQ(NdArrayBase().offset_of({}), 0u);
    EXPECT_EQ(message_of<std::out_of_range>([&] { NdArrayBase().offset_of({0}); }), "invalid vector subscript");

    // A zero-sized dimension holds no element.
    NdArrayBase empty;
    // The total is 0 here, so every index is out of bounds, even {0, 0}.
    empty.set_dims({3, 0});
    EXPECT_THROW(empty.offset_of({0, 0}), IndexOutOfBoundsException);
}

// The lookups of a result name one element: a list of the wrong length says how many indices it
// has and how many the result takes. A result without dimensions (empty) has nothing to name.
TEST(NdArrayBase, ResultLookupsSayHowManyIndicesTheyTake) {
    struct Case { Dims dims, idx; std::string message; };
    const Case cases[] = {
        {{2, 3}, {1}, "the multi-index [1] has 1 index, and this result takes 2 (one per dimension of [2, 3])"},
        {{2, 3}, {}, "the multi-index [] has 0 indices, and this result takes 2 (one per dimension of [2, 3])"},
        {{2, 3}, {0, 0, 0},
         "the multi-index [0, 0, 0] has 3 indices, and this result takes 2 (one per dimension of [2, 3])"},
        {{4}, {0, 0}, "the multi-index [0, 0] has 2 indices, and this result takes 1 (one per dimension of [4])"},
        {{4}, {}, "the multi-index [] has 0 indices, and this result takes 1 (one per dimension of [4])"},
        {{1}, {0, 0}, "the multi-index [0, 0] has 2 indices, and this result takes 1 (one per dimension of [1])"},
        {{}, {0}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.dims) + " " + testing::PrintToString(c.idx));
        NdArrayBase a;
        a.set_dims(c.dims);
        // The detail follows the plain message after ": ". A shape without dimensions has no
        // detail, so it keeps the plain message.
        const std::string want = "invalid vector subscript" + (c.message.empty() ? "" : ": " + c.message);
        EXPECT_EQ(message_of<std::out_of_range>([&] { a.result_offset_of(c.idx); }), want);
    }
    // Lists of the right length, and the empty list of a one-element result, look up as before.
    NdArrayBase a, one;
    a.set_dims({2, 3});
    one.set_dims({1});
    EXPECT_EQ(a.result_offset_of({1, 2}), 5u);
    EXPECT_THROW(a.result_offset_of({2, 0}), IndexOutOfBoundsException);
    // As with offset_of, the empty list is accepted for a one-element result.
    EXPECT_EQ(one.result_offset_of({}), 0u);
    EXPECT_EQ(one.result_offset_of({0}), 0u);
    EXPECT_EQ(NdArrayBase().result_offset_of({}), 0u);
    // Parameter lookups keep the plain message.
    EXPECT_EQ(message_of<std::out_of_range>([&] { a.offset_of({0, 0, 0}); }), "invalid vector subscript");
}

TEST(NdArrayBase, HugeIndexDoesNotWrapIntoRange) {
    NdArrayBase a;
    a.set_dims({2, 3});
    // (2^64 - 1) is a multiple of 3, so (max / 3 + 1) * 3 wraps to offset 2, inside the array.
    const std::uint64_t big = (std::numeric_limits<std::uint64_t>::max() / 3) + 1;
    EXPECT_THROW(a.offset_of({big, 0}), IndexOutOfBoundsException);
    // An index equal to the maximum uint64 is refused as well.
    EXPECT_THROW(a.offset_of({0, std::numeric_limits<std::uint64_t>::max()}), IndexOutOfBoundsException);
}

TEST(NdArrayBase, SetDimsRefusalsLeaveTheShape) {
    // The refusal message ends in a newline.
    const std::string msg = "NdArrayBase : failed to set dim_size_s\n";
    const std::uint64_t two32 = std::uint64_t(1) << 32;
    struct Case { Dims dims; bool ok; std::uint64_t total; };
    // A zero size is accepted only as the last dimension: {3, 0} and {0} pass, while {0, 3} and
    // {2, 0, 3} are refused. Of the three shapes near 2^64, only two32 * (two32 - 2) is accepted.
    const Case cases[] = {
        {{3, 0}, true, 0},         {{0}, true, 0},           {{0, 3}, false, 0},
        {{2, 0, 3}, false, 0},     {{two32, two32}, false, 0}, {{two32, two32 - 1}, false, 0},
        {{two32, two32 - 2}, true, two32 * (two32 - 2)},
    };
    for (const auto &c : cases) {
        NdArrayBase a;
        // Each case starts from [4, 5], so a refusal can be checked to leave dims, strides and
        // total unchanged.
        a.set_dims({4, 5});
        if (c.ok) {
            a.set_dims(c.dims);
            EXPECT_EQ(a.dims, c.dims);
            EXPECT_EQ(a.total, c.total);
        } else {
            EXPECT_EQ(message_of<std::runtime_error>([&] { a.set_dims(c.dims); }), msg) << c.dims.size();
            EXPECT_EQ(a.dims, (Dims{4, 5}));
            EXPECT_EQ(a.strides, (Dims{5, 1}));
            EXPECT_EQ(a.total, 20u);
        }
    }
    NdArrayBase a;
    a.set_dims({4, 5});
    // An empty size list is not a refusal. It leaves the shape, so total stays 20.
    a.set_dims({});
    EXPECT_EQ(a.total, 20u);
}

TEST(NdArray, SetDimsKeepsValuesAndSetCopiesWithoutResizing) {
    NdArray a;
    a.set_dims({3});
    a.values = {1.0, 2.0, 3.0};
    // Growing pads the values with zeros, and shrinking truncates them.
    a.set_dims({2, 3});
    EXPECT_EQ(a.values, (std::vector<double>{1, 2, 3, 0, 0, 0}));
    a.set_dims({2});
    EXPECT_EQ(a.values, (std::vector<double>{1, 2}));

    // set copies the values as given and does not fit them to the new total: three values stay
    // with a shape of total 4.
    a.set({7.0, 8.0, 9.0}, {2, 2});
    EXPECT_EQ(a.values, (std::vector<double>{7, 8, 9}));
    EXPECT_EQ(a.index.total, 4u);
    a.set(a.values, {3});
    EXPECT_EQ(a.values, (std::vector<double>{7, 8, 9}));
}

TEST(Parameter, ShapeAndDimensionLabels) {
    Parameter p;
    EXPECT_EQ(p.size(), 0u);
    // set_dims_info sets the sizes and one label per dimension together.
    p.set_dims_info({2, 3}, {"row", "col"});
    EXPECT_EQ(p.size(), 6u);
    EXPECT_EQ(p.dim_labels(), (std::vector<std::string>{"row", "col"}));
    // set_dims keeps existing dimension labels and gives new dimensions "". The gradients follow
    // the new total of 24.
    p.set_dims({2, 3, 4});
    EXPECT_EQ(p.dim_labels(), (std::vector<std::string>{"row", "col", ""}));
    EXPECT_EQ(p.gradients().size(), 24u);

    EXPECT_EQ(message_of<std::runtime_error>([&] { p.set_dims_info({2, 2}, {"a", "a"}); }),
              "Parameter: Error, set_dims_info, can't use same labels");
    EXPECT_EQ(message_of<std::runtime_error>([&] { p.set_dims_info({2}, {"a", "b"}); }),
              "Parameter: Error, set_dims_info, dim_size_s.size() should be same with dim_label_s.size()");
    // Both refused set_dims_info calls left the shape and the labels unchanged.
    EXPECT_EQ(p.values().dims, (Dims{2, 3, 4}));
    EXPECT_EQ(p.dim_labels().size(), 3u);

    // An empty size list keeps the shape but empties the dimension labels.
    p.set_dims({});
    EXPECT_EQ(p.size(), 24u);
    EXPECT_TRUE(p.dim_labels().empty());
}

TEST(Parameter, ElementLabels) {
    Parameter p;
    p.set_dims({2, 3});
    // set_label returns the flat offset of the element it labels, here 1*3 + 2 = 5.
    EXPECT_EQ(p.set_label({1, 2}, "w"), 5u);
    EXPECT_EQ(p.pos_at("w"), 5u);
    EXPECT_EQ(p.label_at(5), "w");
    // An unlabelled element reads as "".
    EXPECT_EQ(p.label_at(0), "");

    p.set_label({0, 0}, "x");
    EXPECT_EQ(message_of<std::runtime_error>([&] { p.set_label({1, 0}, "x"); }),
              "Can't set same label to different data element of the parameter");
    EXPECT_THROW(p.set_label({0, 0}, "x"), std::runtime_error);  // also for the same element
    // Relabelling element 0 replaces its label, but the old name "x" still resolves to position 0.
    p.set_label({0, 0}, "y");
    EXPECT_EQ(p.label_at(0), "y");
    EXPECT_EQ(p.pos_at("x"), 0u);
    EXPECT_EQ(p.pos_at("y"), 0u);

    EXPECT_THROW(p.set_label({2, 0}, "z"), IndexOutOfBoundsException);
    EXPECT_THROW(p.set_label({0, 3}, "z"), IndexOutOfBoundsException);
    // A wrong-length index reaches offset_of and fails the same way.
    EXPECT_EQ(message_of<std::out_of_range>([&] { p.set_label({1}, "z"); }), "invalid vector subscript");
    EXPECT_EQ(message_of<std::runtime_error>([&] { p.pos_at("z"); }),
              "Parameter: Error, pos_at, no element with label(z)");
}

TEST(Parameter, BindReadAndAccumulate) {
    Parameter p;
    // A Parameter with no shape and no data reads 0.0.
    EXPECT_EQ(p.value_at(0), 0.0);
    EXPECT_EQ(message_of<std::runtime_error>([&] { p.bind_data(nullptr); }),
              "NdArray: Before bind data,should set dims first");

    Parameter q;
    q.set_dims({3});
    EXPECT_EQ(q.value_at(2), 0.0);
    // Binding nullptr fails with a different message once dims are set.
    EXPECT_EQ(message_of<std::runtime_error>([&] { q.bind_data(nullptr); }), "NdArray: No data to bind");
    // Before the failed bind this read gave 0.0. After it, the read throws because no data is
    // bound.
    EXPECT_EQ(message_of<std::runtime_error>([&] { q.value_at(0); }), "NdArray: No data is bound");

    const double data[3] = {1.5, -2.0, 4.0};
    q.bind_data(data);
    EXPECT_EQ(q.value_at(1), -2.0);
    q.accumulate_gradient_at(2, 0.5);
    // Gradients add up per position: 0.5 + 0.25 = 0.75 at position 2.
    q.accumulate_gradient_at(2, 0.25);
    q.accumulate_expectation(3.0);
    EXPECT_EQ(q.gradients(), (std::vector<double>{0, 0, 0.75}));
    EXPECT_EQ(q.expectation(), 3.0);

    // A new bind zeroes the gradients and the expectation.
    q.bind_data(data);
    EXPECT_EQ(q.gradients(), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(q.expectation(), 0.0);

    // A failed bind keeps the earlier data, still bound.
    EXPECT_THROW(q.bind_data(nullptr), std::runtime_error);
    // The earlier data remains bound after a failed bind, so a value can still be read.
    EXPECT_EQ(q.value_at(0), 1.5);

    // set_dims_info unbinds.
    q.set_dims_info({3}, {"d"});
    // After unbinding, reads fall back to 0.0.
    EXPECT_EQ(q.value_at(0), 0.0);
}

TEST(Parameter, PositionsBeyondTheShapeAreRefused) {
    Parameter p;
    p.set_dims({4});
    const double data[4] = {1, 2, 3, 4};
    p.bind_data(data);
    // Shrinking after the bind limits reads and gradient updates to the new total of 2.
    p.set_dims({2});
    EXPECT_THROW(p.value_at(2), std::out_of_range);
    EXPECT_THROW(p.accumulate_gradient_at(2, 1.0), std::out_of_range);
    EXPECT_THROW(p.accumulate_gradient_at(100, 1.0), std::out_of_range);
    // The gradient buffer is resized to the new shape.
    EXPECT_EQ(p.gradients().size(), 2u);
}

TEST(Parameter, RetainedValuesOutliveTheCallersBuffer) {
    auto p = std::make_shared<Parameter>();
    p->set_dims({3});
    {
        auto buffer = std::make_unique<std::vector<double>>(std::vector<double>{0.25, 0.5, 0.75});
        // While the scope is open, the Parameter reads through the caller's pointer. When the
        // scope closes, it copies the values last bound.
        ScopedParameterBinding scope(*p);
        p->bind_data(buffer->data());
        (*buffer)[1] = 9.0;  // still borrowed: reads see the caller's buffer
        EXPECT_EQ(p->value_at(1), 9.0);
    }
    // The buffer is gone; the Parameter reads its own copy of the last set.
    EXPECT_EQ(p->value_at(0), 0.25);
    // The copy was taken at scope exit, so it has the 9.0 written inside the scope.
    EXPECT_EQ(p->value_at(1), 9.0);
    EXPECT_EQ(p->value_at(2), 0.75);

    // Reshaping keeps the retained set as long as the shape.
    p->set_dims({5});
    EXPECT_EQ(p->value_at(2), 0.75);
    // Positions past the three retained values read 0.0.
    EXPECT_EQ(p->value_at(4), 0.0);
    p->set_dims({2});
    EXPECT_EQ(p->value_at(1), 9.0);
    // After shrinking to 2, position 2 is out of range again.
    EXPECT_THROW(p->value_at(2), std::out_of_range);

    // Leaving a scope with an exception retains too.
    std::vector<double> second{3.0, 4.0};
    try {
        // The copy is also taken when the scope is left by an exception.
        ScopedParameterBinding scope(*p);
        p->bind_data(second.data());
        throw std::runtime_error("stop");
    } catch (const std::runtime_error &) {
    }
    second.assign(2, -1.0);
    // Overwriting the caller's buffer after the scope does not change the retained copy.
    EXPECT_EQ(p->value_at(0), 3.0);
    EXPECT_EQ(p->value_at(1), 4.0);
}
