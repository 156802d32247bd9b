import lomvar


def test_module_imports_as_top_level_extension():
    assert lomvar.__name__ == "lomvar"
    assert lomvar.__doc__ == ""
