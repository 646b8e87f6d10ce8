"""The translation of native errors as the built module installs it: every
native exception type of the table, thrown by a module of its own
(orvik_test_errors, a test tool) after orvik_native was imported, arrives as
its built-in Python exception with the text given where it was raised, as
errors of any module that shares the binding library's state do."""

import orvik_native  # noqa: F401 (installs the translators)
import pytest

import orvik_test_errors

CASES = orvik_test_errors.cases()


def test_the_table_covers_every_row_once():
    names = [name for name, _, _, _ in CASES]
    assert len(names) == len(set(names)) > 50


@pytest.mark.parametrize("name,python_type,text,errno", CASES, ids=[case[0] for case in CASES])
def test_each_native_type_arrives_as_its_python_exception(name, python_type, text, errno):
    with pytest.raises(BaseException) as raised:
        orvik_test_errors.throw_case(name)
    error = raised.value
    assert type(error).__name__ == python_type
    if errno:
        assert (error.errno, error.strerror) == (errno, text)
        return
    assert error.args == (text,)
    for decoration in ("Exception in ", "Function: ", "Type: ", "What: ", ".cpp"):
        assert decoration not in text
