"""The units built with AVX2/FMA (files named *_avx2.cpp) must define no weak code symbols.

A weak symbol (an inline function or a template instantiation of a library header, such as the
members of std::vector<double>) is emitted by every unit that uses it, and the linker keeps one
copy for the whole library. If that copy came from a unit compiled with -mavx2 -mfma, code on the
scalar path of a processor without AVX2 would run AVX2 instructions. Without optimisation nothing
is inlined, so every such symbol shows; each unit is compiled that way here and its symbol table
read with nm."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
UNITS = sorted((ROOT / "src").rglob("*_avx2.cpp"))
COMPILER = shutil.which("c++") or shutil.which("g++")
NM = shutil.which("nm")


def weak_code_symbols(obj):
    out = subprocess.run([NM, "-C", str(obj)], check=True, capture_output=True, text=True).stdout
    weak = []
    for line in out.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) < 3:
            continue
        kind, name = parts[1], parts[2]
        # The reference to the exception personality routine is data, not code.
        if kind in ("W", "w", "V", "v", "u") and not name.startswith("DW.ref."):
            weak.append(f"{kind} {name}")
    return weak


@pytest.mark.skipif(COMPILER is None or NM is None, reason="needs a C++ compiler and nm")
@pytest.mark.parametrize("unit", UNITS, ids=[u.name for u in UNITS])
@pytest.mark.parametrize("level", ["-O0", "-O2"])
def test_vector_unit_defines_no_weak_code(unit, level, tmp_path):
    obj = tmp_path / (unit.stem + ".o")
    includes = [f"-I{ROOT / 'include'}", f"-I{ROOT / 'src'}"]
    if pathlib.Path("/usr/include/eigen3").is_dir():
        includes.append("-I/usr/include/eigen3")
    subprocess.run([COMPILER, "-std=c++17", level, "-mavx2", "-mfma", "-fopenmp", "-fPIC", *includes, "-c", str(unit),
                    "-o", str(obj)], check=True)
    assert weak_code_symbols(obj) == []


def test_vector_units_exist():
    assert any(u.name == "BackwardTiles_avx2.cpp" for u in UNITS)
