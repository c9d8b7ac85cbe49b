"""One module per data set of the portal."""

from .. import _modules_on_first_use

__getattr__, __dir__ = _modules_on_first_use(globals())
