"""Hamiltonian and PauliOperator of the companion module: parsing of Pauli words and coefficients."""
from collections.abc import Sequence

import numpy as np
import pytest

import arvane


def test_hamiltonian_from_dict_and_pairs():
    h = arvane.Hamiltonian({"Z0 Z1": 0.5, "X2": -1.0, "": 0.3})
    assert len(h) == 3
    assert str(h) == "{'': 0.3, 'X2': -1.0, 'Z0 Z1': 0.5}"
    assert repr(h) == "Hamiltonian({'': 0.3, 'X2': -1.0, 'Z0 Z1': 0.5})"
    same = arvane.Hamiltonian([("Z0 Z1", 0.5), ("X2", -1), ("", 0.3)])
    assert str(same) == str(h)


def test_equal_words_add_up_whatever_the_order_and_blanks():
    h = arvane.Hamiltonian([("Z1 X0", 1.0), (" X0  Z1 ", 2.0), ("Y3", 1)])
    assert str(h) == "{'X0 Z1': 3.0, 'Y3': 1.0}"


class FreshPairs(Sequence):
    """Makes a new (word, coefficient) pair, with a new coefficient object, on every access."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return (f"Z{i}", float(i) + 0.5)


def fresh_records():
    # Each row of a structured array is a new record object whose items are made on access.
    return np.array([("Z0", 0.5), ("Z1", 1.5), ("Z2", 2.5)], dtype=[("word", "U4"), ("c", "f8")])


@pytest.mark.parametrize("make", [FreshPairs, fresh_records])
@pytest.mark.parametrize("cls,text", [
    (arvane.Hamiltonian, "{'Z0': 0.5, 'Z1': 1.5, 'Z2': 2.5}"),
    (arvane.PauliOperator, "{'Z0': (0.5+0j), 'Z1': (1.5+0j), 'Z2': (2.5+0j)}"),
])
def test_pairs_made_on_access_keep_their_coefficients(make, cls, text):
    assert str(cls(make())) == text


def test_pauli_operator_keeps_complex_coefficients():
    p = arvane.PauliOperator({"Y0": 1j, "Z1": 0.5})
    assert str(p) == "{'Y0': 1j, 'Z1': (0.5+0j)}"


@pytest.mark.parametrize("word", ["Z0 Z0", "A1", "I0", "z0", "Z64", "Z", "Zx", "Z-1", "Z0,Z1", "Z00000"])
def test_invalid_words_raise_value_error(word):
    with pytest.raises(ValueError, match="invalid Pauli term"):
        arvane.Hamiltonian({word: 1.0})
    with pytest.raises(ValueError, match="invalid Pauli term"):
        arvane.PauliOperator([(word, 1.0)])


def test_qubit_63_is_accepted():
    assert str(arvane.Hamiltonian({"X63": 1.0})) == "{'X63': 1.0}"


@pytest.mark.parametrize("terms", [{"Z0": 1j}, {"Z0": "1"}, {0: 1.0}, "Z0", [("Z0",)], 5])
def test_bad_terms_or_coefficients_raise_type_error(terms):
    with pytest.raises(TypeError):
        arvane.Hamiltonian(terms)


@pytest.mark.parametrize("word,detail", [
    ("Z1000000", "qubit index 1000000 is too large: a Pauli term names qubits 0 to 63"),
    ("X0 Z64", "qubit index 64 is too large: a Pauli term names qubits 0 to 63"),
    ("Z" + "9" * 100, "qubit index " + "9" * 40 + "... is too large: a Pauli term names qubits 0 to 63"),
    ("Z00000", "'Z00000' is not a letter followed by a qubit index"),
    ("Zx", "'Zx' is not a letter followed by a qubit index"),
    ("Z1 Z01", "qubit 1 appears twice"),
])
def test_invalid_word_messages(word, detail):
    with pytest.raises(ValueError) as info:
        arvane.Hamiltonian({word: 1.0})
    shown = word if len(word) <= 40 else word[:40] + "..."
    assert str(info.value) == f"invalid Pauli term '{shown}': {detail}"


def test_long_bad_word_is_not_echoed_whole():
    word = "X" * 1_000_000
    with pytest.raises(ValueError) as info:
        arvane.PauliOperator({"Q" + word: 1.0})
    assert len(str(info.value)) < 200
    assert str(info.value) == ("invalid Pauli term '" + "Q" + "X" * 39 + "...': unknown letter in '" + "Q" +
                               "X" * 39 + "...'")


@pytest.mark.parametrize("make", [arvane.Hamiltonian, arvane.PauliOperator])
@pytest.mark.parametrize("value", [10**400, -10**400, 2**1024], ids=["1e400", "-1e400", "2^1024"])
def test_coefficients_beyond_a_double_are_named(make, value):
    with pytest.raises(OverflowError, match="^the coefficient of 'Z0' is out of the range of a double$"):
        make({"Z0": value})
    assert len(make({"Z0": 2**1023})) == 1
