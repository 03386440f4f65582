import pytest

from orvandel import _orvandel


@pytest.fixture(scope="session")
def ov():
    """The native module itself."""
    return _orvandel
