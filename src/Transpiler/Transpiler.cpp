#include "Transpiler/Transpiler.h"

namespace Arvane3 {

QProg Transpiler::transpile(const QProg &prog, const std::vector<std::vector<int>> &,
                            const std::unordered_map<int, int> &, int, const std::vector<std::string> &) {
    return prog;
}

} // namespace Arvane3
