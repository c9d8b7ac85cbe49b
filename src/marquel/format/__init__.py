"""Records conversion, beautifying and display formatting of DataFrames."""

from .. import _modules_on_first_use

__getattr__, __dir__ = _modules_on_first_use(globals())
