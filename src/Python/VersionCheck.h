#pragma once
// The interpreter check made on import: a module may only be loaded by the interpreter
// version it was compiled for (major.minor), because the binary layout of the interpreter's
// objects changes between minor versions.
#include <cstring>
#include <string>

namespace Arvane3 {

/// True when `interpreter_version` (the text of Py_GetVersion) begins with `compiled_for`
/// ("3.11") and no further digit follows, so "3.11.4 (main, ...)" passes while "3.1",
/// "3.110" and "3.9.18" fail.
inline bool interpreter_version_matches(const char *compiled_for, const char *interpreter_version) {
    const std::size_t len = std::strlen(compiled_for);
    if (std::strncmp(interpreter_version, compiled_for, len) != 0) return false;
    const char next = interpreter_version[len];
    return !(next >= '0' && next <= '9');
}

/// The message of the ImportError raised when the versions do not match.
inline std::string interpreter_version_mismatch_message(const char *compiled_for,
                                                        const char *interpreter_version) {
    return std::string("Python version mismatch: module was compiled for Python ") + compiled_for +
           ", but the interpreter version is incompatible: " + interpreter_version + ".";
}

} // namespace Arvane3
