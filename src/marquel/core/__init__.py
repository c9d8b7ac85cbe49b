"""Core services: HTTP access, parsing, normalising, cleaning and export."""

from .. import _modules_on_first_use

__getattr__, __dir__ = _modules_on_first_use(globals())
