// Tiles of the backward walk against the same steps done one by one with dense matrices, on the
// vector (AVX2/FMA) executor and on the scalar one.
#include "Core/Utilities/Threads.h"
#include "Core/Variational/BackwardTiles.h"

#include "Gradients/DenseReference.h"

#include <gtest/gtest.h>

using namespace Arvane3;
using dense::C;

namespace {

/// An m-qubit matrix (bit j of its index is qubits[j]) as a full n-qubit matrix.
dense::Mat embed_on(std::size_t n, const std::vector<C> &m, const std::vector<uint64_t> &qubits) {
    const std::size_t d = std::size_t(1) << n, dim = std::size_t(1) << qubits.size();
    std::size_t mask = 0;
    for (auto q : qubits) mask |= std::size_t(1) << q;
    auto sub = [&](std::size_t k) {
        std::size_t s = 0;
        for (std::size_t j = 0; j < qubits.size(); ++j) s |= ((k >> qubits[j]) & 1) << j;
        return s;
    };
    dense::Mat full(d);
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c)
            if ((r & ~mask) == (c & ~mask)) full(r, c) = m[sub(r) * dim + sub(c)];
    return full;
}

/// A random unitary of dimension d (Gram-Schmidt on random columns).
std::vector<C> random_unitary(std::size_t d, std::mt19937_64 &rng) {
    std::normal_distribution<double> g;
    std::vector<std::vector<C>> cols(d, std::vector<C>(d));
    for (std::size_t c = 0; c < d; ++c) {
        for (auto &x : cols[c]) x = C(g(rng), g(rng));
        for (std::size_t p = 0; p < c; ++p) {
            C dot = 0;
            for (std::size_t r = 0; r < d; ++r) dot += std::conj(cols[p][r]) * cols[c][r];
            for (std::size_t r = 0; r < d; ++r) cols[c][r] -= dot * cols[p][r];
        }
        double norm = 0;
        for (auto &x : cols[c]) norm += std::norm(x);
        for (auto &x : cols[c]) x /= std::sqrt(norm);
    }
    std::vector<C> m(d * d);
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c) m[r * d + c] = cols[c][r];
    return m;
}

/// A random permutation with random phases (one non-zero entry per row), sometimes phase-free.
std::vector<C> random_monomial(std::size_t d, std::mt19937_64 &rng, bool phases) {
    std::vector<std::size_t> perm(d);
    for (std::size_t i = 0; i < d; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    std::uniform_real_distribution<double> angle(-3, 3);
    std::vector<C> m(d * d);
    for (std::size_t r = 0; r < d; ++r) m[r * d + perm[r]] = phases ? std::polar(1.0, angle(rng)) : C(1.0);
    return m;
}

BackwardStep rotation(uint64_t target, std::vector<uint64_t> controls, int axis, double theta, std::size_t slot,
                      bool unapply = true) {
    BackwardStep s;
    s.rotation = true;
    s.slot = slot;
    s.target = target;
    s.axis = axis;
    s.unapply = unapply;
    for (auto c : controls) s.control_mask |= uint64_t(1) << c;
    s.qubits = controls;
    s.qubits.push_back(target);
    std::sort(s.qubits.begin(), s.qubits.end());
    const dense::M2 u = axis == 1 ? dense::rx(theta) : axis == 2 ? dense::ry(theta) : dense::rz(theta);
    s.u[0] = u.m[0][0];
    s.u[1] = u.m[0][1];
    s.u[2] = u.m[1][0];
    s.u[3] = u.m[1][1];
    return s;
}

BackwardStep fixed(std::vector<uint64_t> qubits, std::vector<C> matrix) {
    BackwardStep s;
    s.qubits = std::move(qubits);
    s.matrix = std::move(matrix);
    return s;
}

/// The steps one by one on dense matrices: overlaps and final states.
void dense_walk(std::size_t n, const std::vector<BackwardStep> &steps, dense::Vec &psi, dense::Vec &lam,
                std::vector<C> &overlaps) {
    for (const auto &s : steps) {
        if (!s.rotation) {
            const auto m = embed_on(n, s.matrix, s.qubits);
            psi = dense::apply(m, psi);
            lam = dense::apply(m, lam);
            continue;
        }
        std::vector<std::size_t> controls;
        for (auto q : s.qubits)
            if (q != s.target) controls.push_back(q);
        dense::Mat proj_p = dense::embed(n, dense::pauli(s.axis), s.target, controls);
        for (std::size_t k = 0; k < proj_p.dim; ++k)
            if ((k & s.control_mask) != s.control_mask) proj_p(k, k) = 0.0;
        overlaps[s.slot] += dense::dot(lam, dense::apply(proj_p, psi));
        if (s.unapply) {
            const dense::M2 u{{{s.u[0], s.u[1]}, {s.u[2], s.u[3]}}};
            const auto inverse = dense::adjoint(dense::embed(n, u, s.target, controls));
            psi = dense::apply(inverse, psi);
            lam = dense::apply(inverse, lam);
        }
    }
}

void expect_vectors_near(const dense::Vec &got, const dense::Vec &want, const std::string &what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_NEAR(got[k].real(), want[k].real(), 1e-12) << what << " at " << k;
        EXPECT_NEAR(got[k].imag(), want[k].imag(), 1e-12) << what << " at " << k;
    }
}

/// Runs the steps as one tile on both executors and compares with the dense walk.
void check_tile(std::size_t n, const std::vector<BackwardStep> &steps, std::size_t slots, std::mt19937_64 &rng,
                const std::string &what) {
    const auto psi0 = dense::random_state(n, rng), lam0 = dense::random_state(n, rng, false);
    auto psi_want = psi0, lam_want = lam0;
    std::vector<C> want(slots);
    dense_walk(n, steps, psi_want, lam_want, want);
    for (bool scalar : {false, true}) {
        force_scalar_kernels(scalar);
        auto psi = psi0, lam = lam0;
        std::vector<C> got(slots);
        run_backward_tile(psi.data(), lam.data(), psi.size(), steps.data(), steps.size(), got.data());
        force_scalar_kernels(false);
        const std::string path = what + (scalar ? " (scalar)" : " (vector)");
        for (std::size_t s = 0; s < slots; ++s) {
            EXPECT_NEAR(got[s].real(), want[s].real(), 1e-12) << path << " slot " << s;
            EXPECT_NEAR(got[s].imag(), want[s].imag(), 1e-12) << path << " slot " << s;
        }
        expect_vectors_near(psi, psi_want, path + " psi");
        expect_vectors_near(lam, lam_want, path + " lambda");
    }
}

} // namespace

// One rotation per tile: every axis and matrix form (RX general, RY real, RZ diagonal), with and
// without controls, on the lowest and the highest qubit, and without undoing it.
TEST(BackwardTiles, OneRotation) {
    std::mt19937_64 rng(13);
    struct Case {
        std::size_t n, target;
        std::vector<uint64_t> controls;
        int axis;
        bool unapply;
    };
    const Case cases[] = {
        {1, 0, {}, 1, true},   {3, 0, {}, 2, true},   {3, 2, {}, 3, true},   {4, 1, {3}, 1, true},
        {4, 3, {0}, 2, true},  {4, 0, {2}, 3, true},  {10, 9, {}, 2, true},  {10, 0, {9}, 1, true},
        {10, 5, {2}, 3, true}, {5, 2, {0, 4}, 1, true}, {6, 1, {}, 2, false}, {6, 4, {0}, 3, false},
    };
    for (const auto &c : cases)
        check_tile(c.n, {rotation(c.target, c.controls, c.axis, 0.37 + c.axis, 0, c.unapply)}, 1, rng,
                   "n=" + std::to_string(c.n) + " target=" + std::to_string(c.target));
}

// Random tiles of rotations and fixed gates (dense unitaries, permutations with and without
// phases) on up to six qubits of a seven-qubit state, with and without qubit 0 in the tile, and
// a tile covering every qubit of its state.
TEST(BackwardTiles, MixedStepsMatchTheStepByStepWalk) {
    std::mt19937_64 rng(71);
    const std::vector<std::vector<uint64_t>> tiles = {{0, 1}, {2, 5}, {0, 3, 6}, {1, 2, 4, 6},
                                                      {0, 1, 2, 3, 4}, {1, 2, 3, 4, 5, 6}, {0, 2, 3, 4, 5, 6}};
    for (const auto &tile : tiles) {
        for (std::size_t n : {std::size_t(7), tile.back() + 1}) {
            std::vector<BackwardStep> steps;
            std::size_t slots = 0;
            auto pick = [&](std::size_t count) {
                auto q = tile;
                std::shuffle(q.begin(), q.end(), rng);
                q.resize(count);
                return q;
            };
            for (int i = 0; i < 12; ++i) {
                const int kind = static_cast<int>(rng() % 5);
                if (kind < 2) {
                    auto q = pick(std::min<std::size_t>(tile.size(), 1 + rng() % 2));
                    const uint64_t target = q[0];
                    q.erase(q.begin());
                    steps.push_back(rotation(target, q, 1 + static_cast<int>(rng() % 3), 0.1 * i - 0.5, slots++));
                } else {
                    auto q = pick(std::min<std::size_t>(tile.size(), 1 + rng() % 3));
                    std::sort(q.begin(), q.end());
                    const std::size_t d = std::size_t(1) << q.size();
                    steps.push_back(fixed(q, kind == 2   ? random_unitary(d, rng)
                                             : kind == 3 ? random_monomial(d, rng, true)
                                                         : random_monomial(d, rng, false)));
                }
            }
            std::string name = "tile";
            for (auto q : tile) name += " " + std::to_string(q);
            check_tile(n, steps, slots, rng, name + " on " + std::to_string(n) + " qubits");
        }
    }
}

// Matrices with one non-zero entry per row that are not permutations (gates that are not
// unitary, such as oracles of singular matrices): rows that read the same column.
TEST(BackwardTiles, SingularMatricesWithOneEntryPerRow) {
    std::mt19937_64 rng(5);
    const C i(0, 1);
    struct Case {
        const char *name;
        std::vector<uint64_t> qubits;
        std::vector<C> matrix;
    };
    const Case cases[] = {
        {"both rows from column 0", {1}, {1.0, 0.0, 2.0, 0.0}},
        {"both rows from column 1, phases", {0}, {0.0, -i, 0.0, 1.0}},
        {"same factor twice", {2}, {0.0, 0.5, 0.0, 0.5}},
        {"two qubits", {0, 2}, {1.0, 0, 0, 0, 2.0, 0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, i}},
    };
    for (const auto &c : cases) {
        // Alone, and between rotations that share the tile.
        check_tile(3, {fixed(c.qubits, c.matrix)}, 0, rng, c.name);
        check_tile(4, {rotation(1, {}, 1, 0.3, 0), fixed(c.qubits, c.matrix), rotation(0, {2}, 2, -0.8, 1)}, 2, rng,
                   std::string(c.name) + " with rotations");
    }
}

TEST(BackwardTiles, TooWideIsRefused) {
    dense::Vec psi(1 << 8), lam(1 << 8);
    std::vector<C> overlaps(1);
    std::mt19937_64 rng(1);
    std::vector<BackwardStep> steps = {fixed({0, 1, 2, 3}, random_monomial(16, rng, false)),
                                       fixed({4, 5, 6}, random_monomial(8, rng, false))};
    EXPECT_THROW(run_backward_tile(psi.data(), lam.data(), psi.size(), steps.data(), steps.size(), overlaps.data()),
                 std::logic_error);
}
