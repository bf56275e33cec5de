"""ParamExpression: handles sharing nodes, the arithmetic rules, forward and backward passes."""
import numpy as np
import pytest

import arvane
import tessel


def placeholders():
    t = tessel.Tessel()
    t.set_Param([2])
    return t, t.Param([0], "x"), t.Param([1])


def test_texts_of_sums_and_products():
    _, x, y = placeholders()
    assert str(2.0 * x + 3.0) == "(2*x+3)"
    assert str(3.0 + x) == str(x + 3.0) == "(x+3)"
    assert str(x * y * x) == "x*Param([1])*x"
    assert str(x * (y + 1.0)) == "x*(Param([1])+1)"
    assert str(2 * x) == str(x * 2) == "2*x"
    assert str(x + 1) == "(x+1)"


def test_tiny_factors_give_constant_zero():
    _, x, _ = placeholders()
    assert str(x * 1e-16) == "0" and str(x * -1e-16) == "0" and str(1e-16 * x) == "0"
    assert str(x * 1e-15) == "1e-15*x"
    z = x * 0.0
    assert z.get_expression_val() == 0.0


def test_unbound_placeholders_evaluate_to_zero_and_copies_share_the_node():
    _, x, y = placeholders()
    e = x * 2.0 + 0.5
    e2 = tessel.ParamExpression(e)
    e.calculate_expression_val()
    assert e.get_expression_val() == 0.5 and e2.get_expression_val() == 0.5


def test_values_follow_the_last_evaluation_of_the_tessel():
    t, x, y = placeholders()
    e = x * y + 1.0
    t << arvane.VRX(0, e)
    t(np.array([3.0, 5.0]))
    e.calculate_expression_val()
    assert e.get_expression_val() == pytest.approx(16.0)


def test_arithmetic_across_two_tessels_is_refused():
    _, a, _ = placeholders()
    _, b, _ = placeholders()
    with pytest.raises(RuntimeError) as info:
        a + b
    assert str(info.value) == "AddParamExpression : left operand and right operand should have same parameter."
    with pytest.raises(RuntimeError) as info:
        a * b
    assert str(info.value) == "MulParamExpression : left operand and right operand should have same parameter."
    constant = tessel.ParamExpression(a * 0.0)
    assert str(constant + b) == "(0+x)"


@pytest.mark.parametrize("operation", [
    lambda e: e + "s", lambda e: e - 1.0, lambda e: -e, lambda e: e / 2.0, lambda e: e ** 2,
    lambda e: 1.0 - e, lambda e: e + None,
])
def test_unsupported_operations_raise_type_error(operation):
    _, x, _ = placeholders()
    with pytest.raises(TypeError):
        operation(x)


def test_constructor_takes_no_keywords():
    _, x, _ = placeholders()
    with pytest.raises(TypeError):
        tessel.ParamExpression(e=x)
    with pytest.raises(TypeError):
        x.calculate_gradient_val(g=1.0)


def test_empty_handle_raises_instead_of_crashing():
    e = tessel.ParamExpression()
    for call in (e.calculate_expression_val, e.get_expression_val, lambda: str(e),
                 lambda: e.calculate_gradient_val(1.0), lambda: e + 1.0, lambda: e * 2.0):
        with pytest.raises(RuntimeError):
            call()
    assert isinstance(tessel.ParamExpression(e), tessel.ParamExpression)


def test_deep_expression_is_evaluated_differentiated_and_freed():
    """A sum built term by term in a loop is a chain 200 000 levels deep: evaluating, printing,
    differentiating it through a Tessel and freeing it must not exhaust the stack."""
    t = tessel.Tessel()
    t.set_Param([2])
    x, y = t.Param([0]), t.Param([1])
    e = x
    for i in range(200000):
        e = e + y * 1e-6 if i % 2 else e * 1.0
    text = str(e)
    assert text.startswith("(1*" * 1000) and text.endswith("+1e-06*Param([1]))")
    t << arvane.VRY(0, e)
    z = arvane.Hamiltonian({"Z0": 1.0})
    angle = 0.3 + 0.1 * 1e-6 * 100000
    r = t.get_gradients_and_expectation(np.array([0.3, 0.1]), z, tessel.ADJOINT_DIFF)
    assert r.expectation_val() == pytest.approx(np.cos(angle), abs=1e-9)
    assert r.gradients() == pytest.approx([-np.sin(angle), -np.sin(angle) * 0.1], abs=1e-9)
    del e, t, r
