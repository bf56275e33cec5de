/*
 * Checks, from a table of compiled and interpreter version strings, that the interpreter check
 * accepts only a matching major and minor version, and that the mismatch message quotes both
 * strings as given.
 */
#include <gtest/gtest.h>

#include "Python/VersionCheck.h"

namespace {

struct VersionCase {
    const char *compiled_for;
    const char *interpreter;
    bool matches;
};

TEST(InterpreterVersionCheck, AcceptsOnlyTheCompiledMajorMinor) {
    // "3.100.1" and "3.1" against "3.10" fail while "3.10+" passes: the minor version must match
    // whole, not as a prefix; the empty string fails.
    const VersionCase cases[] = {
        {"3.10", "3.10.12 (main, Nov 20 2023, 15:14:05) [GCC 11.4.0]", true},
        {"3.10", "3.10", true},
        {"3.10", "3.10+", true},
        {"3.10", "3.11.4 (main)", false},
        {"3.10", "3.9.18", false},
        {"3.10", "3.100.1", false},
        {"3.10", "3.1", false},
        {"3.10", "", false},
        {"3.11", "3.11.7 (main, Dec  8 2023, 18:56:58) [GCC 12.2.0]", true},
        {"3.11", "3.110.0", false},
        {"3.11", "3.12.1", false},
    };
    for (const auto &c : cases) {
        // The streamed pair names the failing row, which the loop alone would not.
        EXPECT_EQ(Arvane3::interpreter_version_matches(c.compiled_for, c.interpreter), c.matches)
            << c.compiled_for << " vs " << c.interpreter;
    }
}

TEST(InterpreterVersionCheck, MismatchMessageNamesBothVersions) {
    EXPECT_EQ(Arvane3::interpreter_version_mismatch_message("3.10", "3.11.4 (main)"),
              "Python version mismatch: module was compiled for Python 3.10, but the interpreter "
              "version is incompatible: 3.11.4 (main).");
}

} // namespace
